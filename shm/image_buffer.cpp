#include "shm/image_buffer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/shm.h>

#include "log/log.h"

namespace {

constexpr size_t SHM_STATE_OFFSET = 4;

// The segment last attached by this process, so that its size, read once at
// attach time, can be given to the image's users.
struct ShmState {
    void *address;
    size_t size;
    int size_known;
    uid_t creator;
    uid_t owner;
};

ShmState g_shm;

// Reports the segment's status, attaches it and records it.
void *attach_segment(int shmid)
{
    struct shmid_ds ds{};
    const bool stat_ok = shmctl(shmid, IPC_STAT, &ds) == 0;
    if (!stat_ok) {
        log_info("shmctl() call failed\n");
    } else {
        log_info("Size of memory segment is %zu\n", ds.shm_segsz);
        log_info("Numbre of attaches %lu\n", static_cast<unsigned long>(ds.shm_nattch));
    }
    void *address = shmat(shmid, nullptr, 0);
    if (reinterpret_cast<intptr_t>(address) == -1) {
        log_info("shmat failed\n");
        return nullptr;
    }
    log_info("Memory attached at %" PRIXPTR "\n", reinterpret_cast<uintptr_t>(address));
    g_shm.address = address;
    g_shm.size = stat_ok ? ds.shm_segsz : 0;
    g_shm.size_known = stat_ok ? 1 : 0;
    g_shm.creator = stat_ok ? ds.shm_perm.cuid : 0;
    g_shm.owner = stat_ok ? ds.shm_perm.uid : 0;
    return address;
}

}  // namespace

void *upgrade_shm_attach()
{
    int shmid = shmget(SHM_KEY_UPGRADE_ALT, 0, 0);
    if (shmid < 0)
        shmid = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (shmid < 0)
        return nullptr;
    return attach_segment(shmid);
}

void *upgrade_shm_create()
{
    // Looks up with size 0 first, which matches a segment of any size; asking for SHM_UPGRADE_SIZE
    // at once would fail on a smaller existing one.
    int shmid = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (shmid < 0)
        shmid = shmget(SHM_KEY_UPGRADE, SHM_UPGRADE_SIZE, IPC_CREAT | 0666);
    if (shmid < 0)
        return nullptr;
    return attach_segment(shmid);
}

void upgrade_shm_destroy(void *address)
{
    if (address == nullptr)
        return;
    int shmid = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (shmid < 0)
        return;
    if (shmdt(address) != 0) {
        log_error("detach the shared memory failed");
        return;
    }
    // Without this, upgrade_shm_size would still answer for an address that is no longer mapped.
    if (address == g_shm.address)
        g_shm = ShmState{};
    log_info("detach the shared memory");
    // The kernel frees the segment only once the last attached process has detached.
    if (shmctl(shmid, IPC_RMID, nullptr) != 0)
        log_error("Failed to delete shared memory");
}

int upgrade_shm_size(const void *segment, size_t *size)
{
    if (segment == nullptr || segment != g_shm.address || g_shm.size_known == 0)
        return -1;
    *size = g_shm.size;
    return 0;
}

int upgrade_shm_users(const void *segment, uid_t *creator, uid_t *owner)
{
    if (segment == nullptr || segment != g_shm.address || g_shm.size_known == 0)
        return -1;
    *creator = g_shm.creator;
    *owner = g_shm.owner;
    return 0;
}

uint32_t upgrade_shm_get_state(const void *segment)
{
    uint32_t state;
    memcpy(&state, static_cast<const uint8_t *>(segment) + SHM_STATE_OFFSET, sizeof(state));
    return state;
}

void upgrade_shm_set_state(void *segment, uint32_t value)
{
    memcpy(static_cast<uint8_t *>(segment) + SHM_STATE_OFFSET, &value, sizeof(value));
}

uint8_t *upgrade_shm_data(void *segment)
{
    return static_cast<uint8_t *>(segment) + SHM_IMAGE_OFFSET;
}

void libupgrader_print_version()
{
    printf("\nInit %s, Version %s, Build at %s %s\n", LIBUPGRADER_NAME, LIBUPGRADER_VERSION,
           __DATE__, __TIME__);
}
