// Device sandbox: a private device root in its own mount, IPC, PID, UTS and
// network namespaces, for running the device program (or a piece of test
// code) against the device's fixed paths without touching the host's.
//
// Layout of the device root (a temporary directory on the host):
//   /usr /etc          the host's, bound read-only (/lib, /lib64, /sbin as
//                      the same symlinks into /usr as on the host)
//   /bin               busybox-static and its applet links; /bin/sh is ash
//   /tmp /app /config /data /var   writable, empty
//   /dev               null, zero, urandom (bound from the host) and the
//                      syslog socket /dev/log, read by the sandbox
//   /proc              a plain directory with misc_vq0/{hwid,mcu_ver,
//                      watchdog_time} as ordinary files, and self and
//                      thread-self as links into /hostproc, the sandbox's
//                      own procfs (the sanitizers and busybox need them)
//
// PID 1 inside is a tiny init that reaps orphans (orphans() says how they
// ended) and tells when every process but those kept has ended
// (settled()); programs started with start() are its children. A reboot() inside ends that init with SIGHUP,
// which wait() reports as Outcome::Reboot. Everything (processes, mounts,
// System V objects, network devices) goes away with the Sandbox object, and
// no process of it is left for the host's init to reap. The device root is
// "$TMPDIR/upgrader-sandbox-<PID of its owner>-XXXXXX"; a new sandbox removes
// the roots left behind by owners that are gone (tests that were killed).
#pragma once

#include "sim/helper_paths.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// One line received on the sandbox's /dev/log.
struct SyslogLine {
    int level;         // syslog priority 0..7 (facility removed)
    std::string text;  // the message after "<PRI>timestamp : "
    // Arrival, seconds since the epoch on the device's clock (the clock of
    // uimon's record: with fast_clock the host's plus how far the simulated
    // clock had run ahead when the line was sent).
    double time = 0;
    // With fast_clock or record_clock: the seconds of the pauses that the
    // sandbox's programs asked for before they sent this line (sim/sim_clock.h).
    double paused = 0;

    // The text without the device logger's "name pidN,tidN,lN: " prefix
    // (everything after the first ": "; the whole text when there is none).
    std::string message() const
    {
        size_t sep = text.find(": ");
        return sep == std::string::npos ? text : text.substr(sep + 2);
    }
};

// One message a program of the sandbox sent on a connected socket, from
// the clock library's record (fast_clock or record_clock).
struct SentMessage {
    double time = 0;    // when it was sent, seconds since the epoch on the device's clock
    double paused = 0;  // the seconds of pauses asked for before it (as SyslogLine::paused)
    std::string to;     // the receiver's socket path ("/var/ipc/210")
    std::string data;   // its first simclock::SENT_BYTES bytes
    // The sending process's user as the kernel told the capture (the host's
    // view: the sandbox's root is the owner's user), -1 when unknown.
    long long sender_uid = -1;
};

// How a program in the sandbox ended.
struct Outcome {
    enum Kind { Exited, Signaled, Reboot, Timeout, Error };
    Kind kind = Error;
    int value = 0;  // exit status for Exited, signal number for Signaled
    std::string describe() const;
    bool exited(int status) const { return kind == Exited && value == status; }
};

struct SandboxOptions {
    bool readonly_tmp = false;  // /tmp mounted read-only (copies into it fail)
    // A bridge "br0" inside the sandbox's network namespace with one end of a
    // veth pair enslaved; the other end (host_veth()) stays on the host.
    bool network_br0 = false;
    std::vector<std::string> extra_env;  // "NAME=value", added to the default environment
    // Simulated NAND flash: a description of MTD devices (sim/nand_sim.h).
    // When set, the root gets /nandsim, the device files /dev/mtdN and
    // /dev/mtdblockN and /proc/mtd, and every program started with start()
    // loads the simulator (LD_PRELOAD=/nandsim/nandsim.so).
    std::string nand;
    // A folder that nand_save wrote for the same devices: the flash starts
    // as it was kept there instead of erased (sim/nand_files.h).
    std::string nand_kept;
    // The simulated clock (sim/sim_clock.h): the root gets /simclock and
    // every program started with start() loads it, so that pauses pass at
    // once while the sandbox is otherwise idle.
    bool fast_clock = false;
    // The clock's library on the host's time: the root gets /simclock and
    // every program started with start() loads it, which changes no time
    // and no pause but records each pause and each message sent (syslog(),
    // sent(), paused_s()). fast_clock records them too.
    bool record_clock = false;
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // False (with error()) when the namespaces could not be made: neither
    // root nor allowed to create a user namespace.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Host path of a device path ("/app/version.conf" -> "<root>/app/version.conf").
    std::string host_path(const std::string &device_path) const;

    // Files of the device root, written from the host. Parent directories are
    // created. Return false on failure.
    bool write_file(const std::string &device_path, const std::string &content, mode_t mode = 0644);
    std::string read_file(const std::string &device_path) const;  // "" when missing
    // Waits (inotify on its folder) until the file at device_path exists,
    // created or renamed into place; false after timeout_s seconds.
    bool wait_for_file(const std::string &device_path, int timeout_s = 60) const;
    bool exists(const std::string &device_path) const;
    // Copies a host file (e.g. a built binary) into the device root.
    bool install(const std::string &host_file, const std::string &device_path, mode_t mode = 0755);

    // Starts a program as a child of the sandbox's init. argv[0] is passed
    // exactly as given; exe (default argv[0]) is the device path executed.
    // Returns an id (> 0) for wait()/signal(), or -1.
    int start(const std::vector<std::string> &argv, const std::string &exe = "");
    // Waits for program id to end, at most timeout_s seconds (then the whole
    // sandbox is killed and Timeout is returned).
    Outcome wait(int id, int timeout_s = 120);
    Outcome run(const std::vector<std::string> &argv, int timeout_s = 120)
    {
        int id = start(argv);
        return id < 0 ? Outcome{} : wait(id, timeout_s);
    }
    // Waits until the sandbox's init has ended (at most timeout_s seconds):
    // Reboot when a reboot() inside ended it, Timeout while it still runs.
    Outcome wait_end(int timeout_s = 30);
    // True while program id is still running after waiting up to timeout_ms
    // for it to end (the sandbox is left alone either way).
    bool running(int id, int timeout_ms);
    // Waits up to timeout_ms until every process of the sandbox has ended
    // but its init and the programs keep with everything they started (a
    // stand-in service): the programs started here and whatever they left
    // behind, such as a process that outlives its parent and is adopted by
    // the init. True when they have, or when the sandbox itself has ended
    // (a reboot ends every process); false while one still runs (the
    // sandbox is left alone).
    bool settled(const std::vector<int> &keep, int timeout_ms);
    // Ends the sandbox at once: every process in it is killed, as by a power
    // loss (its files stay, for reading, until the object goes).
    void stop() { kill_all(); }

    // A process that the init adopted and reaped (its parent ended before
    // it; the programs started here are wait()'s): its PID inside the
    // sandbox and how it ended (Exited or Signaled).
    struct Orphan {
        pid_t pid;
        Outcome outcome;
    };
    // Every orphan that has ended so far, in the order they ended.
    const std::vector<Orphan> &orphans() const { return orphans_; }
    // Sends a signal to program id. Returns false when it is not running.
    bool signal(int id, int sig);
    // PID of program id as seen inside the sandbox (0 when unknown).
    pid_t inner_pid(int id) const;

    // Runs fn in a process inside the sandbox (all its namespaces, its root)
    // and returns how that process ended: fn's return value is the exit status.
    Outcome run_fn(const std::function<int()> &fn, int timeout_s = 120);

    // The syslog capture: every line in arrival order, including every line
    // sent before the call (a program that has ended has all its lines here).
    std::vector<SyslogLine> syslog() const;
    // With fast_clock or record_clock: every message the programs sent on a
    // connected socket, in the order they sent them, and the seconds of all
    // pauses they asked for so far.
    std::vector<SentMessage> sent() const;
    double paused_s() const;
    // Waits until a line containing text arrives (or timeout_s passes).
    bool wait_for_log(const std::string &text, int timeout_s = 30) const;
    // All captured texts joined with "\n" (handy in failure messages).
    std::string syslog_dump() const;

    // What the simulated flash went through (formats in sim/nand_sim.h): the
    // operation log's lines, the block map of mtdN and its contents.
    std::vector<std::string> nand_ops() const;
    std::string nand_map(int mtd) const;
    std::string nand_image(int mtd) const;

    // PID (host view) of the sandbox's init, for setns-based helpers
    // (nsenter -t PID --ipc ...).
    pid_t init_pid() const { return ns_pid_; }
    const std::string &root() const { return root_; }
    // Host-side end of the br0 veth pair ("" without network_br0).
    const std::string &host_veth() const { return host_veth_; }

private:
    bool boot();
    void syslog_reader();
    void drain_log_locked() const;  // log_mu_ held
    // log_mu_ held; sender_uid: the kernel's word on the sending process (-1: unknown).
    bool clock_report_locked(const std::string &raw, long long sender_uid) const;
    bool read_event(int timeout_ms);
    void kill_all();
    Outcome fork_fn(const std::function<int()> &fn, int timeout_s);

    SandboxOptions options_;
    std::string error_;
    std::string root_;
    std::string host_veth_;
    pid_t init_pid_ = -1;  // the keeper: parent of init, outside the PID namespace
    pid_t ns_pid_ = -1;    // init itself (host view)
    int ctl_fd_ = -1;      // host end of the control socket to init
    int log_fd_ = -1;      // bound at <root>/dev/log
    int log_wake_fd_ = -1;
    bool init_dead_ = false;
    int init_status_ = 0;
    int next_id_ = 1;

    struct Proc {
        int id;
        pid_t inner_pid = 0;
        bool done = false;
        int status = 0;
    };
    std::vector<Proc> procs_;
    std::vector<Orphan> orphans_;
    // The last question to the init whether the sandbox settled, and the
    // last answer (request numbers; 0: none).
    int settle_asked_ = 0;
    int settle_answered_ = 0;
    int settle_requests_ = 0;
    std::vector<int> settle_keep_;

    mutable std::mutex log_mu_;
    mutable std::condition_variable log_cv_;
    mutable std::vector<SyslogLine> lines_;
    mutable std::vector<SentMessage> sent_;
    mutable int64_t paused_ns_ = 0;  // pauses reported so far
    mutable int64_t offset_ns_ = 0;  // the fast clock's offset as last reported
    std::thread log_thread_;
};

}  // namespace sim
