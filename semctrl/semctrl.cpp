#include "semctrl/semctrl.h"

#include <cerrno>
#include <ctime>
#include <sys/sem.h>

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
