// The simulated clock of a device sandbox: the device's fixed pauses pass at
// once, while every program of the sandbox keeps seeing one clock; and the
// record of what the programs did in their own order: every pause they asked
// for and every message they sent.
//
// The programs of a sandbox made with SandboxOptions::fast_clock or
// record_clock load a preload library (simclock.so) besides the NAND
// simulator. It interposes the C library's clocks (clock_gettime for the wall
// and monotonic clocks, gettimeofday, time), pauses (sleep, usleep,
// nanosleep, clock_nanosleep, and poll, ppoll, select and pselect that wait
// on no descriptor), send(), and fork() and waitpid(): the first poll of a
// new child (WNOHANG, before any other wait for it) finds it running, as on
// the device, where no child ends before its parent's next call, however
// loaded the host is.
//
// The record. The library reports on the sandbox's /dev/log, beside the
// programs' syslog lines:
//   "@simclock pause NS"             at the start of every pause the program
//                                    asks for (NS: its length)
//   "@simclock send NS HEX PATH"     after every send() on a socket connected
//                                    to PATH (the device's IPC): the device's
//                                    wall time in ns, the message's first
//                                    SENT_BYTES bytes in hex
//   "@simclock offset NS"            after a pause passed at once: how far
//                                    the device clock now runs ahead
// A datagram joins the receiver's queue during the call that sends it, so
// the capture reads the reports and the log lines of every process in the
// order of their calls, and Sandbox::syslog gives each line (and
// Sandbox::sent each message) the sum of the pauses asked for before it: a
// measure of the program's time that no load changes. A pause reported once
// counts once, however long it took.
//
// The fast clock (fast_clock only). The device's clocks are the host's plus
// one offset, shared by every process of the sandbox, that only grows: the
// clocks stay monotonic and every process reads the same time at the same
// moment, so the order of events and the gaps between them are what the
// device program and uimon would see on a real device.
//
// A pause of d seconds that begins at device time t ends at t + d. It ends
// at once (the offset grows so that the device clock reads t + d) only when
// the rest of the sandbox is idle: every other thread of the sandbox's PID
// namespace is asleep (not runnable, not in an uninterruptible wait) or in a
// pause of its own that ends later. Otherwise the pause waits in real time,
// in short steps, until that holds or the device clock has reached t + d.
// So a pause never overtakes work that another process is doing (a parent
// that polls its child every second waits while the child copies files),
// and the device program itself is unchanged. A process waiting with a
// timeout on a descriptor (poll on a socket) waits in real time; its
// deadline, read from the same clock, may pass at once when the offset grows.
// Without fast_clock every clock is the host's and every pause takes its
// time.
//
// Files in the device root's /simclock:
//   clock       the shared state (ClockState below), mapped by every process
//   simclock.so the library itself
// Static programs (busybox) and programs started with an empty environment
// keep the host's clock and are not in the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace simclock {

constexpr const char *CLOCK_DIR = "/simclock";
constexpr int CLOCK_SLOTS = 64;  // pauses at once; more wait in real time
constexpr const char *LOG_SOCKET = "/dev/log";
constexpr const char *REPORT_PREFIX = "@simclock";
constexpr unsigned SENT_BYTES = 64;  // of each message sent, in the record

// One pause in progress: the thread (its id in the sandbox's PID namespace)
// and the monotonic device time at which it ends.
struct ClockSlot {
    std::atomic<int32_t> tid;
    std::atomic<int64_t> wake_ns;
};

struct ClockState {
    std::atomic<int64_t> offset_ns;   // device clock minus host clock
    std::atomic<uint64_t> skipped;    // pauses that ended at once
    std::atomic<uint64_t> waited;     // pauses that waited for other work first
    std::atomic<uint32_t> fast;       // 1: pauses may pass at once; 0: the host's clock
    ClockSlot slot[CLOCK_SLOTS];
};

}  // namespace simclock

namespace sim {

// Makes <root>/simclock (the clock at offset 0, fast or on the host's time,
// and a copy of the library). Returns "" on success, else what failed.
std::string clock_create(const std::string &root, const std::string &library, bool fast);

// What the clock of root did so far: how far the device clock runs ahead of
// the host's, and how many pauses ended at once or waited for other work.
struct ClockReport {
    bool present = false;
    double offset_s = 0;
    uint64_t skipped = 0;
    uint64_t waited = 0;
};
ClockReport clock_report(const std::string &root);

// Path of the preload library built beside the tests.
std::string clock_library_path();

}  // namespace sim
