// The device sandbox's init: PID 1 inside the sandbox's namespaces. It sets
// up the device root (binds, /hostproc, pivot_root), then starts programs on
// the host's request and reports their ends over the control socket.
//
// Control socket (SOCK_SEQPACKET, one message per record): a record is a
// type byte followed by two 32-bit ints (id, value), except kSpawn (type,
// id, argc, envc, then the NUL-terminated exe, argv and envp strings), kSettle
// (type, request number, count, then that many program ids) and a failure
// report ('F' and the text) sent before the init gives up.
//
// From the init: kStarted (id, PID), kExit (id, wait status) for a program
// it started, kOrphan (PID, wait status) for any other process it reaped
// (one whose parent ended first), and kSettle (request number, 0) once
// every process of the namespace has ended but the init, the programs the
// request names with everything they started, and processes whose parent is
// outside the namespace (code the host runs inside it).
#pragma once

#include <string>

namespace sim::detail {

enum : char {
    kInitPid = 'I',
    kReady = 'R',
    kSpawn = 'S',
    kStarted = 'P',
    kExit = 'E',
    kSignal = 'K',
    kOrphan = 'O',
    kSettle = 'Q',
};

struct InitArgs {
    std::string root;  // host path of the device root
    int ctl_fd;        // init's end of the control socket
    bool readonly_tmp;
};

// Sends a 9-byte record (type, id, value); errors are left to the reader,
// which sees the peer gone.
void send_msg(int fd, char type, int id, int value);

// Reports "what: strerror(errno)" as a failure record and exits with 1.
[[noreturn]] void init_fail(int ctl, const char *what);

// Sets up the device root and becomes the namespace's init: starts programs
// on request and reports their ends; exits (killing everything) when the
// host closes the control socket.
[[noreturn]] void init_main(const InitArgs &args);

}  // namespace sim::detail
