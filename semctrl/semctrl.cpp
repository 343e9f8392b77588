#include "semctrl/semctrl.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <linux/capability.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"

namespace {

// glibc leaves the definition of semctl's fourth argument to the caller.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// How long a process that finds a set created but not yet set to 1 by its
// creator waits for it; the creator sets the value right after creating the
// set, so this only runs out when the creator died in between.
constexpr int INIT_WAIT_STEPS = 1000;
constexpr long INIT_WAIT_STEP_NS = 1000000;  // 1 ms
// Tries of look-up-then-create when another process keeps creating and
// removing the set in between.
constexpr int FIND_OR_CREATE_TRIES = 8;

// A new set holds 0 until its creator sets it to 1. Afterwards the value can
// only return to 0 through a semop, which stamps sem_otime; so 0 with no
// semop ever done means "not yet set". A failing query counts as set: the
// caller's next call on the set reports the error.
bool value_is_set(int semid)
{
    int value = semctl(semid, 0, GETVAL);
    if (value != 0)
        return true;
    struct semid_ds ds{};
    union semun arg;
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) != 0)
        return true;
    return ds.sem_otime != 0;
}

void wait_until_set(int semid)
{
    for (int i = 0; i < INIT_WAIT_STEPS && !value_is_set(semid); ++i) {
        struct timespec step = {0, INIT_WAIT_STEP_NS};
        (void)nanosleep(&step, nullptr);  // an early wake-up only shortens one step
    }
}

// Finds the set of key or creates it. Only the process whose exclusive
// creation succeeds sets the initial value, so a lock taken right after
// creation is never freed again by a second creator.
// Returns the set id (>= 0), or -1 with errno from the failed call.
int find_or_create(int key)
{
    for (int attempt = 0; attempt < FIND_OR_CREATE_TRIES; ++attempt) {
        int semid = semget(key, 1, 0);
        if (semid >= 0) {
            wait_until_set(semid);
            return semid;
        }
        if (errno != ENOENT)
            return -1;
        semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (semid >= 0) {
            union semun arg;
            arg.val = 1;
            if (semctl(semid, 0, SETVAL, arg) != 0)
                return -1;
            return semid;
        }
        if (errno != EEXIST)
            return -1;
        // Another process created it between the two calls: look it up again.
    }
    return -1;
}

int sem_change(int semid, short op, short flags)
{
    struct sembuf buf = {0, op, flags};
    return semop(semid, &buf, 1);
}

// One atomic step on a held lock that leaves its value at 0 and makes this
// process its holder (sempid): the wait for zero (without waiting) makes the
// whole step fail with EAGAIN on a free lock; then a give with give_flags
// and a take with take_flags. SEM_UNDO on the give cancels this process's
// undo record (keep), on the take it makes one (adopt).
int held_step(int key, int give_flags, int take_flags)
{
    int semid = semget(key, 1, 0);
    if (semid < 0)
        return -1;
    struct sembuf ops[3] = {{0, 0, static_cast<short>(IPC_NOWAIT)},
                            {0, 1, static_cast<short>(give_flags)},
                            {0, -1, static_cast<short>(IPC_NOWAIT | take_flags)}};
    return semop(semid, ops, 3) == 0 ? 0 : -1;
}

// Exit statuses of the probe process of semctrl_process_user.
constexpr int PROBE_MAY_SIGNAL = 0;
constexpr int PROBE_NOT_PERMITTED = 1;
constexpr int PROBE_NO_PROCESS = 2;
constexpr int PROBE_CANNOT_BE_USER = 3;

// In the probe process: becomes uid without any capability, so that the
// kernel lets it signal only processes whose real or saved user id is uid.
bool become_unprivileged(uid_t uid)
{
    if (uid != 0)
        return setresuid(uid, uid, uid) == 0;  // leaving uid 0 drops every capability
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

// Whether this process, as uid and without privileges, may signal pid.
// Returns one of the PROBE_ values, or -1 when the probe cannot be made.
int probe(pid_t pid, uid_t uid)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (!become_unprivileged(uid))
            _exit(PROBE_CANNOT_BE_USER);
        if (kill(pid, 0) == 0)
            _exit(PROBE_MAY_SIGNAL);
        _exit(errno == ESRCH ? PROBE_NO_PROCESS : PROBE_NOT_PERMITTED);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int semctrl_get(int key)
{
    return find_or_create(key) < 0 ? -1 : 1;
}

int semctrl_lock(int key)
{
    int semid = find_or_create(key);
    if (semid < 0)
        return -1;
    return sem_change(semid, -1, 0) == 0 ? 0 : -1;
}

int semctrl_trylock(int key)
{
    int semid = find_or_create(key);
    if (semid < 0)
        return -1;
    return sem_change(semid, -1, static_cast<short>(IPC_NOWAIT)) == 0 ? 0 : -1;
}

int semctrl_unlock(int key)
{
    int semid = semget(key, 1, 0);
    if (semid < 0)
        return -1;
    // Takes a free lock first (a held one makes this fail harmlessly), so
    // that the give below always ends at 1, never at 2.
    (void)sem_change(semid, -1, static_cast<short>(IPC_NOWAIT));
    return sem_change(semid, 1, 0) == 0 ? 0 : -1;
}

int semctrl_trylock_undo(int key)
{
    int semid = find_or_create(key);
    if (semid < 0)
        return -1;
    return sem_change(semid, -1, static_cast<short>(IPC_NOWAIT | SEM_UNDO)) == 0 ? 0 : -1;
}

int semctrl_unlock_undo(int key)
{
    int semid = semget(key, 1, 0);
    if (semid < 0)
        return -1;
    // As semctrl_unlock, both steps with undo: on a lock held through undo
    // the give clears the record; on a free one the two cancel out.
    (void)sem_change(semid, -1, static_cast<short>(IPC_NOWAIT | SEM_UNDO));
    return sem_change(semid, 1, static_cast<short>(SEM_UNDO)) == 0 ? 0 : -1;
}

int semctrl_keep(int key)
{
    return held_step(key, SEM_UNDO, 0);
}

int semctrl_adopt(int key)
{
    return held_step(key, 0, SEM_UNDO);
}

int semctrl_take_over(int key)
{
    return held_step(key, 0, 0);
}

int semctrl_lock_timed(int key, int timeout_ms)
{
    int semid = find_or_create(key);
    if (semid < 0 || timeout_ms < 0)
        return -1;
    struct sembuf take = {0, -1, 0};
    struct timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
    return semtimedop(semid, &take, 1, &limit) == 0 ? 0 : -1;
}

int semctrl_holder(int key, pid_t *pid)
{
    int semid = semget(key, 1, 0);
    if (semid < 0)
        return -1;
    const int value = semctl(semid, 0, GETVAL);
    if (value < 0)
        return -1;
    if (value > 0)
        return 0;
    const int holder = semctl(semid, 0, GETPID);
    if (holder < 0)
        return -1;
    *pid = holder;
    return 1;
}

int semctrl_process_user(pid_t pid, const uid_t *uids, int count)
{
    if (pid <= 0 || (count > 0 && uids == nullptr))
        return -1;
    // Ended or not is the kernel's answer to a signal 0 of any sender.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return SEMCTRL_PROCESS_ENDED;
    bool probed = false;
    for (int i = 0; i < count; ++i) {
        const int answer = probe(pid, uids[i]);
        if (answer == PROBE_MAY_SIGNAL)
            return SEMCTRL_PROCESS_USER;
        if (answer == PROBE_NO_PROCESS)
            return SEMCTRL_PROCESS_ENDED;
        probed = probed || answer == PROBE_NOT_PERMITTED || answer == PROBE_CANNOT_BE_USER;
    }
    return probed || count == 0 ? SEMCTRL_PROCESS_OTHER : -1;
}

int semctrl_remove(int key)
{
    int semid = semget(key, 1, 0);
    if (semid < 0)
        return errno == ENOENT ? 1 : -1;
    return semctl(semid, 0, IPC_RMID) == 0 ? 0 : -1;
}

int semctrl_print_version()
{
    log_info("\nInit %s, Version %s, Build at %s %s\n", SEMCTRL_NAME, SEMCTRL_VERSION, __DATE__,
             __TIME__);
    return 0;
}
