// The semaphore locks, each test in its own device sandbox (own IPC namespace).
#include "semctrl/semctrl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "sim/sandbox.h"

namespace {

// Drives the semctrl lock calls and compares their return values, errno and the semaphore's own
// state in the kernel. Test bodies run in a sandbox process through in_sandbox, set up keys with
// prepare, and read the outcome with sem_value and sem_waiters, which bypass semctrl. Other lock
// users are forked with fork_child; their exit code carries the verdict and child_status collects
// it. A value of 1 means free, 0 means held. The steps of a body share a key's state, so their
// order matters.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Lies outside what GETVAL can yield (0 or more, or -1 on an error), so a missing set can't be
// mistaken for a failed read.
constexpr int NO_SET = -100;

// Asks semget without IPC_CREAT, so looking at a key never creates the set whose absence a test
// may want to prove.
int sem_value(int key)
{
    int semid = semget(key, 1, 0);
    return semid < 0 ? NO_SET : semctl(semid, 0, GETVAL);
}

// GETNCNT counts the processes blocked until the value rises, which is how a test knows that a
// forked locker is really asleep in the kernel.
int sem_waiters(int key)
{
    int semid = semget(key, 1, 0);
    return semid < 0 ? -1 : semctl(semid, 0, GETNCNT);
}

// A set made the way another process of the device would: created, set to 1
// and, for a held lock, taken with a semop.
enum class Setup { None, Free, Held, Unset };

// The ASSERT macros return from prepare alone: the caller goes on, with the failure recorded. The
// key must have no set yet, because IPC_EXCL makes semget fail on an existing one.
void prepare(int key, Setup setup)
{
    if (setup == Setup::None)
        return;
    int semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(semid, 0);
    if (setup == Setup::Unset)
        return;  // created, value never set: a creator caught in between
    union semun arg;
    arg.val = 1;
    ASSERT_EQ(semctl(semid, 0, SETVAL, arg), 0);
    if (setup == Setup::Held) {
        // The flags are 0, so there is no SEM_UNDO and the lock stays taken. The call can't block
        // here, since the value was set to 1 just before.
        struct sembuf take = {0, -1, 0};
        ASSERT_EQ(semop(semid, &take, 1), 0);
    }
}

// Polls cond (it reads kernel state that no event announces) until it holds
// or deadline_s passes.
bool wait_until(const std::function<bool()> &cond, int deadline_s = 10)
{
    // The steady clock keeps the deadline right even if the wall clock is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec step = {0, 1000000};
        (void)nanosleep(&step, nullptr);
    }
    return true;
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, death by
// SIGKILL (9) gives 137. It reaps the child, so it works once per pid.
int child_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child leaves with _exit, so it never returns into the test and doesn't run the exit handlers
// or flush the stdio buffers it copied from its parent. A gtest failure recorded in the child
// would be lost with it, so bodies report through their return value.
template <typename F>
pid_t fork_child(F body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// gtest builds a new fixture object for every test, so sb is new each time and tests can reuse the
// same keys.
class SemctrlTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body in a process inside the sandbox; gtest failures in it fail the test.
    void in_sandbox(const std::function<void()> &body, int timeout_s = 60)
    {
        auto out = sb.run_fn(
            [&] {
                body();
                // Failures are recorded in this process's memory, which the test runner can't see;
                // the exit code is what carries them across.
                return testing::Test::HasFailure() ? 1 : 0;
            },
            timeout_s);
        EXPECT_TRUE(out.exited(0)) << out.describe();
    }

    sim::Sandbox sb;
};

enum class Op { Get, Lock, Trylock, Unlock, Remove };

// result is what the call returns, value_after what the kernel holds afterwards. They differ on
// purpose: get on a held lock returns 1 for success while the value stays 0.
struct EdgeCase {
    const char *name;
    Setup setup;
    Op op;
    int result;
    int value_after;  // NO_SET: no set exists afterwards
};

// Locking a held lock has no row, because the call would wait with nobody there to unlock.
// Unlocking a free lock must leave 1, not count up to 2.
const EdgeCase kEdgeCases[] = {
    {"get creates with 1", Setup::None, Op::Get, 1, 1},
    {"get on a free lock", Setup::Free, Op::Get, 1, 1},
    {"get on a held lock", Setup::Held, Op::Get, 1, 0},
    {"lock creates and takes", Setup::None, Op::Lock, 0, 0},
    {"lock on a free lock", Setup::Free, Op::Lock, 0, 0},
    {"trylock creates and takes", Setup::None, Op::Trylock, 0, 0},
    {"trylock on a free lock", Setup::Free, Op::Trylock, 0, 0},
    {"trylock on a held lock", Setup::Held, Op::Trylock, -1, 0},
    {"unlock a free lock", Setup::Free, Op::Unlock, 0, 1},
    {"unlock a held lock", Setup::Held, Op::Unlock, 0, 1},
    {"unlock without a set", Setup::None, Op::Unlock, -1, NO_SET},
    {"remove without a set", Setup::None, Op::Remove, 1, NO_SET},
    {"remove a held lock", Setup::Held, Op::Remove, 0, NO_SET},
};

int run_op(Op op, int key)
{
    switch (op) {
    case Op::Get:
        return semctrl_get(key);
    case Op::Lock:
        return semctrl_lock(key);
    case Op::Trylock:
        return semctrl_trylock(key);
    case Op::Unlock:
        return semctrl_unlock(key);
    case Op::Remove:
        return semctrl_remove(key);
    }
    // Matches no expected result, so an Op without a case fails its row.
    return -999;
}

TEST_F(SemctrlTest, EdgeCases)
{
    in_sandbox([] {
        int key = SEM_KEY_SAVE_FILE;
        for (const EdgeCase &c : kEdgeCases) {
            SCOPED_TRACE(c.name);
            // Every row gets a key of its own, from SEM_KEY_SAVE_FILE + 1 to + 13, so no row sees
            // the set another one left.
            ++key;
            prepare(key, c.setup);
            EXPECT_EQ(run_op(c.op, key), c.result);
            EXPECT_EQ(sem_value(key), c.value_after);
        }
    });
}

TEST_F(SemctrlTest, RepeatedCallsKeepTheirValues)
{
    in_sandbox([] {
        EXPECT_EQ(semctrl_get(SEM_KEY_UPGRADER_PROCESS), 1);
        EXPECT_EQ(semctrl_get(SEM_KEY_UPGRADER_PROCESS), 1);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1);

        EXPECT_EQ(semctrl_trylock(SEM_KEY_UPGRADER_PROCESS), 0);
        // Cleared first, so that the EAGAIN checked below must come from this call.
        errno = 0;
        EXPECT_EQ(semctrl_trylock(SEM_KEY_UPGRADER_PROCESS), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 0);

        // Starting from 0, three plain increments would end at 3 and let three takers in; the
        // value must stop at 1.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(semctrl_unlock(SEM_KEY_UPGRADER_PROCESS), 0);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1);
    });
}

// A plain trylock leaves no undo record, so the kernel gives nothing back when the child exits.
TEST_F(SemctrlTest, LockOfAnExitedHolderStaysHeld)
{
    in_sandbox([] {
        pid_t child = fork_child([] { return semctrl_trylock(SEM_KEY_MEMORY) == 0 ? 0 : 1; });
        ASSERT_EQ(child_status(child), 0);
        EXPECT_EQ(semctrl_trylock(SEM_KEY_MEMORY), -1);
        EXPECT_EQ(sem_value(SEM_KEY_MEMORY), 0);
    });
}

TEST_F(SemctrlTest, LockWaitsUntilAnotherProcessUnlocks)
{
    in_sandbox([] {
        ASSERT_EQ(semctrl_trylock(SEM_KEY_MEMORY), 0);
        pid_t child = fork_child([] { return semctrl_lock(SEM_KEY_MEMORY) == 0 ? 0 : 1; });
        // Without this wait the WNOHANG check could pass merely because the child had not reached
        // the lock yet.
        ASSERT_TRUE(wait_until([] { return sem_waiters(SEM_KEY_MEMORY) == 1; }));
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "lock returned while held";
        EXPECT_EQ(semctrl_unlock(SEM_KEY_MEMORY), 0);
        EXPECT_EQ(child_status(child), 0);
        EXPECT_EQ(sem_value(SEM_KEY_MEMORY), 0);  // now held by the exited child
    });
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
// instead of interrupting its wait.
void on_signal(int) {}

TEST_F(SemctrlTest, LockInterruptedBySignalFails)
{
    in_sandbox([] {
        ASSERT_EQ(semctrl_trylock(SEM_KEY_MEMORY), 0);
        pid_t child = fork_child([] {
            struct sigaction sa{};
            sa.sa_handler = on_signal;  // no SA_RESTART
            sigaction(SIGUSR1, &sa, nullptr);
            errno = 0;
            int r = semctrl_lock(SEM_KEY_MEMORY);
            return r == -1 && errno == EINTR ? 0 : 1;
        });
        // A waiting child has also installed its handler, so the signal can't arrive too early and
        // kill it.
        ASSERT_TRUE(wait_until([] { return sem_waiters(SEM_KEY_MEMORY) == 1; }));
        ASSERT_EQ(kill(child, SIGUSR1), 0);
        EXPECT_EQ(child_status(child), 0);
        EXPECT_EQ(sem_value(SEM_KEY_MEMORY), 0);
    });
}

// Starts n processes that run op on key at the same moment (released
// together by closing a pipe); returns how many got `wanted`.
int race(int n, int key, Op op, int wanted)
{
    int gate[2];
    // The -1 equals no expected count, so a failed pipe shows up as a failed comparison.
    if (pipe(gate) != 0)
        return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        children.push_back(fork_child([&] {
            // End of file comes only when no write end is left open. Each child must drop its
            // inherited copy, or the racers would keep one another waiting after the parent closes
            // its own.
            close(gate[1]);
            char c;
            (void)read(gate[0], &c, 1);  // returns at end of file: the gate opens
            return run_op(op, key) == wanted ? 0 : 1;
        }));
    }
    close(gate[0]);
    close(gate[1]);
    int hits = 0;
    for (pid_t pid : children)
        hits += child_status(pid) == 0 ? 1 : 0;
    return hits;
}

TEST_F(SemctrlTest, RacingFirstCreationSetsOneValueOnce)
{
    in_sandbox(
        [] {
            constexpr int kRacers = 16;
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                // Creation can be raced only once per set, so each round uses two new keys: 0x5000
                // to 0x5013 for get and 0x6000 to 0x6013 for trylock. That makes 20 * 2 * 16 = 640
                // processes in all.
                const int key = 0x5000 + round;
                EXPECT_EQ(race(kRacers, key, Op::Get, 1), kRacers);
                EXPECT_EQ(sem_value(key), 1);

                // Racing takes of a new key: exactly one holder, never freed
                // again by a late creator.
                const int key2 = 0x6000 + round;
                EXPECT_EQ(race(kRacers, key2, Op::Trylock, 0), 1);
                EXPECT_EQ(sem_value(key2), 0);
            }
        },
        120);
}

// A new set reads 0, just like a held lock. Trylock must tell the two apart and wait for the
// creator's value instead of failing at once.
TEST_F(SemctrlTest, SetCreatedButNotYetSetIsAwaited)
{
    in_sandbox([] {
        prepare(SEM_KEY_SAVE_FILE, Setup::Unset);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork_child([&] {
            char c = 'x';
            (void)write(go[1], &c, 1);
            return semctrl_trylock(SEM_KEY_SAVE_FILE) == 0 ? 0 : 1;
        });
        char c;
        // The byte is sent right before the child's trylock, so the delay below starts when the
        // child is about to look.
        ASSERT_EQ(read(go[0], &c, 1), 1);
        // A slow creator: the value is set well after the child's first look.
        struct timespec creator_delay = {0, 50000000};
        (void)nanosleep(&creator_delay, nullptr);
        union semun arg;
        arg.val = 1;
        ASSERT_EQ(semctl(semget(SEM_KEY_SAVE_FILE, 1, 0), 0, SETVAL, arg), 0);
        EXPECT_EQ(child_status(child), 0);
        EXPECT_EQ(sem_value(SEM_KEY_SAVE_FILE), 0);
    });
}

// The wait for a creator has an end: trylock gives up with EAGAIN, as for a held lock, and leaves
// the value at 0 instead of setting it itself. Get still succeeds, since the set exists.
TEST_F(SemctrlTest, SetNeverSetByItsCreatorCountsAsHeld)
{
    in_sandbox([] {
        prepare(SEM_KEY_SAVE_FILE, Setup::Unset);
        errno = 0;
        EXPECT_EQ(semctrl_trylock(SEM_KEY_SAVE_FILE), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(semctrl_get(SEM_KEY_SAVE_FILE), 1);
        EXPECT_EQ(sem_value(SEM_KEY_SAVE_FILE), 0);
    });
}

TEST_F(SemctrlTest, PrintVersionLogsBanner)
{
    in_sandbox([] {
        log_open("semtest", 7);
        EXPECT_EQ(semctrl_print_version(), 0);
        // Marks the end of the output: once it has arrived, the log can be read and must hold
        // exactly the banner and this line.
        log_info("done");
    });
    ASSERT_TRUE(sb.wait_for_log("semtest pid")) << sb.syslog_dump();
    ASSERT_TRUE(sb.wait_for_log("done"));
    // The day may begin with a space because __DATE__ pads days below 10 that way, as in "Jan  5".
    const std::regex banner(
        "^semtest pid[0-9]+,tid[0-9]+,l6: \nInit semctrl, Version 1\\.0\\.0\\.3, Build at "
        "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n$");
    auto lines = sb.syslog();
    ASSERT_EQ(lines.size(), 2u) << sb.syslog_dump();
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_TRUE(std::regex_search(lines[0].text, banner)) << lines[0].text;
}

// A process that takes key (as uid, when not 0) and holds it until its gate
// closes; the parent learns once it holds it.
struct Holder {
    pid_t pid = -1;
    int gate = -1;  // closing it ends the holder

    // Returns true only after the child has reported 'y', so the lock is held from then on. A uid
    // of 0 means no change of user. With undo the lock comes back when the child ends; without it
    // the lock stays held.
    bool start(int key, uid_t uid, bool undo)
    {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return false;
        pid = fork_child([&] {
            close(ready[0]);
            // The child's own copy of the gate has to go, or its read would never see end of file.
            close(hold[1]);
            // The user is changed before the lock is taken. On failure the child exits without
            // writing.
            if (uid != 0 && setresuid(uid, uid, uid) != 0)
                return 3;
            const int r = undo ? semctrl_trylock_undo(key) : semctrl_trylock(key);
            const char c = r == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            char x;
            (void)!read(hold[0], &x, 1);  // end of file: the gate closed
            return 0;
        });
        // With the parent's write end closed, a child that ends early gives the read below end of
        // file, and start returns false instead of hanging.
        close(ready[1]);
        close(hold[0]);
        gate = hold[1];
        char c = 'n';
        const bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        return ok;
    }
    // Returns only after the child is reaped, so any undo has been applied by then. The result is
    // 0 for a normal end and 3 if the user change failed.
    int end()
    {
        close(gate);
        return child_status(pid);
    }
};

TEST_F(SemctrlTest, UndoLockComesBackWhenItsHolderEnds)
{
    in_sandbox([] {
        pid_t killed = fork_child([] {
            if (semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS) != 0)
                return 1;
            // SIGKILL leaves the process no chance to clean up, so the value of 1 afterwards can
            // only come from the kernel's undo.
            raise(SIGKILL);
            return 2;
        });
        EXPECT_EQ(child_status(killed), 128 + SIGKILL);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1);

        // Given back on its own: its record goes with it, nothing is added at the end.
        pid_t gives = fork_child([] {
            if (semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS) != 0 ||
                sem_value(SEM_KEY_UPGRADER_PROCESS) != 0)
                return 1;
            // If the undo record outlived this call, the exit would add a second 1 and the value
            // would read 2.
            return semctrl_unlock_undo(SEM_KEY_UPGRADER_PROCESS) == 0 ? 0 : 2;
        });
        EXPECT_EQ(child_status(gives), 0);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1);
        EXPECT_EQ(semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS), 0);
        errno = 0;
        EXPECT_EQ(semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS), -1);
        EXPECT_EQ(errno, EAGAIN);
    });
}

TEST_F(SemctrlTest, KeptLockOutlivesItsHolderAndAnAdoptedOneComesBack)
{
    in_sandbox([] {
        pid_t keeper = fork_child([] {
            if (semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS) != 0)
                return 1;
            return semctrl_keep(SEM_KEY_UPGRADER_PROCESS) == 0 ? 0 : 2;
        });
        EXPECT_EQ(child_status(keeper), 0);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 0) << "the kept lock was given back";
        pid_t holder = 0;
        EXPECT_EQ(semctrl_holder(SEM_KEY_UPGRADER_PROCESS, &holder), 1);
        // The holder is still named after it has ended, so a pid from semctrl_holder doesn't prove
        // that the process is alive.
        EXPECT_EQ(holder, keeper);

        pid_t adopter = fork_child([] {
            if (semctrl_adopt(SEM_KEY_UPGRADER_PROCESS) != 0)
                return 1;
            pid_t h = 0;
            // Adopting changes the recorded holder to the caller while the value stays 0, so the
            // lock is never free in between for the child to observe.
            if (semctrl_holder(SEM_KEY_UPGRADER_PROCESS, &h) != 1 || h != getpid())
                return 2;
            return sem_value(SEM_KEY_UPGRADER_PROCESS) == 0 ? 0 : 3;
        });
        EXPECT_EQ(child_status(adopter), 0);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1) << "the adopted lock stayed held";

        // A free lock is neither kept nor adopted nor taken over.
        errno = 0;
        EXPECT_EQ(semctrl_adopt(SEM_KEY_UPGRADER_PROCESS), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(semctrl_keep(SEM_KEY_UPGRADER_PROCESS), -1);
        EXPECT_EQ(semctrl_take_over(SEM_KEY_UPGRADER_PROCESS), -1);
        EXPECT_EQ(sem_value(SEM_KEY_UPGRADER_PROCESS), 1);
        EXPECT_EQ(semctrl_adopt(SEM_KEY_SAVE_FILE), -1) << "no set";

        // Taken over without undo: held after this process too.
        pid_t taker = fork_child([] {
            return semctrl_trylock(SEM_KEY_MEMORY) == 0 ? 0 : 1;
        });
        EXPECT_EQ(child_status(taker), 0);
        pid_t over = fork_child([] { return semctrl_take_over(SEM_KEY_MEMORY) == 0 ? 0 : 1; });
        EXPECT_EQ(child_status(over), 0);
        // The recorded holder has moved from taker to over, and the lock is still held although
        // both processes have ended.
        EXPECT_EQ(semctrl_holder(SEM_KEY_MEMORY, &holder), 1);
        EXPECT_EQ(holder, over);
        EXPECT_EQ(sem_value(SEM_KEY_MEMORY), 0);
    });
}

TEST_F(SemctrlTest, HolderIsTold)
{
    in_sandbox([] {
        pid_t pid = 0;
        EXPECT_EQ(semctrl_holder(SEM_KEY_MEMORY, &pid), -1) << "no set";
        EXPECT_EQ(semctrl_get(SEM_KEY_MEMORY), 1);
        EXPECT_EQ(semctrl_holder(SEM_KEY_MEMORY, &pid), 0) << "free";
        EXPECT_EQ(pid, 0) << "nothing stored";

        const uid_t root = 0;
        const uid_t users[2] = {0, 1000};
        Holder h;
        ASSERT_TRUE(h.start(SEM_KEY_MEMORY, 0, false));
        EXPECT_EQ(semctrl_holder(SEM_KEY_MEMORY, &pid), 1);
        EXPECT_EQ(pid, h.pid);
        EXPECT_EQ(semctrl_process_user(pid, &root, 1), SEMCTRL_PROCESS_USER);
        ASSERT_EQ(h.end(), 0);
        // The holder took the lock without undo, so the lock is still held while its process is
        // gone.
        EXPECT_EQ(semctrl_process_user(pid, &root, 1), SEMCTRL_PROCESS_ENDED);
        EXPECT_EQ(semctrl_process_user(0, &root, 1), -1);

        // The lock waits while it is held, then is taken once it is free.
        errno = 0;
        // Nobody will free the lock, so the call has to run out its wait and then report EAGAIN
        // like a failed trylock.
        EXPECT_EQ(semctrl_lock_timed(SEM_KEY_MEMORY, 10), -1);
        EXPECT_EQ(errno, EAGAIN);
        // Unlocking works from a process that didn't take the lock.
        EXPECT_EQ(semctrl_unlock(SEM_KEY_MEMORY), 0);
        EXPECT_EQ(semctrl_lock_timed(SEM_KEY_MEMORY, 10), 0);
        EXPECT_EQ(semctrl_unlock(SEM_KEY_MEMORY), 0);

        // The skip leaves just this lambda; the sandbox process then exits with 0 unless a check
        // above has failed.
        if (geteuid() != 0)
            GTEST_SKIP() << "another user's holder needs root";
        Holder other;
        ASSERT_TRUE(other.start(SEM_KEY_MEMORY, 1000, true));
        EXPECT_EQ(semctrl_holder(SEM_KEY_MEMORY, &pid), 1);
        // The answer depends on the list passed in: a process of user 1000 is OTHER against {0}
        // and USER against {0, 1000}.
        EXPECT_EQ(semctrl_process_user(pid, &root, 1), SEMCTRL_PROCESS_OTHER);
        EXPECT_EQ(semctrl_process_user(pid, users, 2), SEMCTRL_PROCESS_USER);
        ASSERT_EQ(other.end(), 0);
        EXPECT_EQ(sem_value(SEM_KEY_MEMORY), 1) << "taken with undo by the other user";
    });
}

}  // namespace
