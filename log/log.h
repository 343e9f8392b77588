// Process-wide leveled logger.
//
// Each message goes to syslog as "%s pid%d,tid%d,l%d: %s" (name, process id,
// kernel thread id, level, text) and, while a raw-Ethernet transport sits in
// the transport slot, the formatted text is also handed to that transport.
// Nothing here allocates heap memory or takes a lock.
#pragma once

#include <cstdarg>

struct MacProtocolOps;

// Size of each of the two working buffers of a logging call (the combined
// format and the formatted text).
constexpr int LOG_BUF_SIZE = 4096;
// The process name keeps at most LOG_NAME_SIZE - 1 characters.
constexpr int LOG_NAME_SIZE = 16;

// Opens the logger once per process: stores at most 15 characters of name,
// the process id and level, and (re)opens syslog with an empty identifier,
// LOG_NDELAY and LOG_USER. A second call while open changes nothing.
// Returns 0, always.
int log_open(const char *name, int level);

// Closes syslog, closes the UDP transport's socket and releases the
// raw-Ethernet transport. Does nothing while the logger is closed.
void log_close();

// Replaces the configured level; takes effect with the next message.
void log_set_level(int level);

// One entry point per level (0 emerg .. 7 debug). A message is written only
// when the configured level is at least the entry point's level and fmt is
// neither null nor empty. They may be called before log_open (level 0, empty
// name, pid 0) and after log_close.
void log_emerg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_alert(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_crit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The shared writer behind the entry points; it does not test the level.
void log_write(int level, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

// The raw-Ethernet transport slot: null while no transport is running. The
// transport module fills it; log_close releases what it holds.
MacProtocolOps *log_transport();
void log_set_transport(MacProtocolOps *ops);

// Read-only views of the logger state, for the signal-safe writer and tests.
const char *log_name();
int log_pid();
int log_level();

// Writes "<name> pid<pid>,tid<tid>,l<level>: <text>" to syslog with
// async-signal-safe calls only (for fatal-signal handlers). Honours the
// configured level like the entry points. No forward to the transports.
void log_write_signal_safe(int level, const char *text);
