// libipc: short messages between the device's processes over Unix-domain
// stream sockets.
//
// Every participating process has an IPC id. A receiver listens on the socket
// file IPC_SOCKET_DIR followed by its id in decimal ("/var/ipc/65") and a
// reader thread hands each complete message to a callback. Each message
// travels on a connection of its own: the sender connects, writes the whole
// message with one call and closes; the reader reads the length word, then
// the rest with one read.
//
// Calling order: ipc_set_own_id first; then any number of ipc_send /
// ipc_broadcast and optionally one ipc_register; ipc_unregister last.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr_un;

constexpr int IPC_HEADER_SIZE = 20;
constexpr int IPC_MAX_DATA = 4096;
constexpr int IPC_MSG_MAX = IPC_HEADER_SIZE + IPC_MAX_DATA;  // 4116
// The smallest message a reader accepts (length word and msg_id).
constexpr int IPC_MSG_MIN = 8;
constexpr char IPC_SOCKET_DIR[] = "/var/ipc/";
constexpr int IPC_LISTEN_BACKLOG = 64;
// How long the reader waits for one connection's message, counted from the
// accept. The socket is open to every local user, and the reader serves one
// connection at a time: a peer that connects and sends nothing would
// otherwise hold up every message behind it.
constexpr int IPC_READ_TIMEOUT_MS = 1000;
// After a failed accept that a retry at once cannot cure (no descriptor or
// memory left), the reader pauses this long, doubling per failure in a row.
constexpr int IPC_ACCEPT_BACKOFF_MIN_MS = 10;
constexpr int IPC_ACCEPT_BACKOFF_MAX_MS = 1000;
// A broadcast reaches ids IPC_BROADCAST_FIRST .. IPC_BROADCAST_LAST in order.
constexpr int IPC_BROADCAST_FIRST = 1;
constexpr int IPC_BROADCAST_LAST = 10;

constexpr int IPC_ID_UPGRADER = 65;
constexpr int IPC_ID_UI = 210;

// The message as it travels on the socket (device byte order). A message
// is `len` bytes long: the 20-byte header and len - 20 bytes of data.
struct IpcMsg {
    int32_t len;        // total length, header included: 20..4116 (a reader accepts 8..4116)
    int32_t msg_id;     // chosen by the sender
    int32_t sender_id;  // the sender's own id at the time of sending
    int32_t param1;
    int32_t param2;
    unsigned char data[IPC_MAX_DATA];
};
static_assert(sizeof(int32_t) == 4, "IpcMsg words are 32 bits");
static_assert(offsetof(IpcMsg, len) == 0, "IpcMsg layout");
static_assert(offsetof(IpcMsg, msg_id) == 4, "IpcMsg layout");
static_assert(offsetof(IpcMsg, sender_id) == 8, "IpcMsg layout");
static_assert(offsetof(IpcMsg, param1) == 12, "IpcMsg layout");
static_assert(offsetof(IpcMsg, param2) == 16, "IpcMsg layout");
static_assert(offsetof(IpcMsg, data) == IPC_HEADER_SIZE, "IpcMsg header is 20 bytes");
static_assert(sizeof(IpcMsg) == IPC_MSG_MAX, "IpcMsg is at most 4116 bytes");

// The process that sent a message, as the kernel saw it when that process
// connected (SO_PEERCRED). The header's sender_id is whatever the sender
// wrote; these are not.
struct IpcSender {
    int32_t pid;   // in the receiver's PID namespace; 0 when the sender lies outside it
    uint32_t uid;  // in the receiver's user namespace
    uint32_t gid;
};

// At most this many uids for ipc_set_allowed_uids.
constexpr int IPC_ALLOWED_UIDS_MAX = 16;

// Receives one message of msg->len bytes (8..4116) on the reader thread,
// with the word given to ipc_register. The message buffer is freed when the
// callback returns. Header fields beyond msg->len (messages of 8..19 bytes)
// read as 0.
using IpcCallback = void (*)(IpcMsg *msg, void *word);

// Stores the process's IPC id (>= 1 needed to send and to register).
// Returns 0.
int ipc_set_own_id(int id);

// Returns the stored own id (0 while unset).
[[nodiscard]] int ipc_get_own_id();

// Fills addr with the zero-filled Unix-domain address of id's socket
// ("/var/ipc/<id>"); its whole size, sizeof(sockaddr_un), is what bind and
// connect get. Returns 0.
int ipc_build_address(int id, struct sockaddr_un *addr);

// Creates, binds (creating a missing "/var/ipc/") and listens on the socket
// of the own id, makes the socket file mode 0777 and starts the reader
// thread "IPCread_thread", which calls callback (not null) for every valid
// message. The reader logs "accept failed: %s" for a failed accept (and
// "poll failed: %s" when it cannot wait for connections) and, unless the
// error belongs to that one connection, pauses before the next attempt
// (IPC_ACCEPT_BACKOFF_MIN_MS, doubling up to IPC_ACCEPT_BACKOFF_MAX_MS). Returns 0 on success, also when only the thread could not be
// started (logged; the socket then listens with nobody reading). Returns -1
// when the own id is below 1 ("registe ipc failed") or the socket (or the
// reader's wake descriptor) cannot be created, bound or put to listening
// (logged; nothing is left behind).
[[nodiscard]] int ipc_register(IpcCallback callback, void *word);

// Inside a callback, on its thread: the sender of the message the callback
// was given (ipc_register's reader and ipc_serve_connection alike).
// Returns 0 and fills *sender; -1 with nothing stored outside a callback or
// when the kernel told nothing of the sender.
[[nodiscard]] int ipc_message_sender(IpcSender *sender);

// Takes messages only from processes of the count users in uids: a
// connection of another user (or one whose sender the kernel does not tell)
// is dropped before anything is read from it, with "message from uid %u
// (pid %d) dropped: not an allowed sender" (uid 4294967295 and pid 0 when
// unknown). count 0 takes every sender, as a listener does by default. For
// the reader and ipc_serve_connection; call it before ipc_register.
// Returns 0; -1 (the setting unchanged) for count outside
// 0..IPC_ALLOWED_UIDS_MAX or null uids with count above 0.
int ipc_set_allowed_uids(const uint32_t *uids, int count);

// Stops the reader thread and waits until it has gone: a reader waiting for
// a connection or for a message gives up at once, and a callback waiting in
// a cancellation point is cancelled (a callback that must not be cut short
// disables cancellation while it runs); the connection being served, if any,
// is closed and its buffer freed. Then clears the callback, its word and the
// own id (later sends return -1) and closes the listening socket. The socket
// file stays. Must not be called from the callback. Returns 0.
int ipc_unregister();

// Sends one message to dest_id: the 20-byte header (sender_id = own id) and,
// when data is not null and data_len > 0, data_len bytes of data. Returns 0
// when the message was written; 1 when data_len > 4096 (logged, nothing
// sent); -1 when the own id is below 1 or dest_id has no listener (both
// silent), or when the socket cannot be made or written (logged).
[[nodiscard]] int ipc_send(int dest_id, int msg_id, int param1, int param2, const void *data,
                           int data_len);

// ipc_send to ids 1..10 in that order (the own id is not skipped); the
// individual results are ignored. Returns 0.
int ipc_broadcast(int msg_id, int param1, int param2, const void *data, int data_len);

// The stop flag: while it is not 0 the reader thread ends its loop before
// waiting for its next connection. ipc_set_stop returns 0.
int ipc_set_stop(int flag);
[[nodiscard]] int ipc_get_stop();

// Serves one accepted connection as the reader thread does: reads the length
// word with one read and the rest of the message with one more, logs and
// drops a bad message (short length word, length outside 8..4116, short
// rest) or one of a sender that ipc_set_allowed_uids does not allow,
// otherwise calls callback(msg, word) (ipc_message_sender tells it who sent
// it). A connection whose message has
// not arrived IPC_READ_TIMEOUT_MS after the call is dropped with "read timed
// out after %d ms, connection dropped". Closes conn_fd in every case.
// Returns 0 when the callback was called, -1 when the message was dropped.
int ipc_serve_connection(int conn_fd, IpcCallback callback, void *word);

// Logs the module banner "Init libipc, Version 1.0.0.24, Build at <date>
// <time>" at info level.
void libipc_print_version();
