// libupgrader: the shared image buffer, a System V shared-memory segment in
// which another process of the device hands a ROM package to the upgrader.
//
// Segment layout (native byte order):
//   +0  4 bytes  word 0, the producer's own; never read or written here
//   +4  4 bytes  upgrade_state, set by the producer
//   +8  ...      the image data: the whole ROM package
// The upgrader attaches an existing segment and reads it in place; creating,
// filling and removing belong to the producing side. Access is guarded by the
// SEM_KEY_MEMORY lock (semctrl), which this module does not take.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Keys of the segment; SHM_KEY_UPGRADE is also the number of the
// SEM_KEY_MEMORY semaphore set (a separate kernel name space).
constexpr int SHM_KEY_UPGRADE = 0xA130;
constexpr int SHM_KEY_UPGRADE_ALT = 0x1079B;
// Size of a segment created by upgrade_shm_create (40 MiB).
constexpr size_t SHM_UPGRADE_SIZE = 0x2800000;
// Bytes in front of the image data: word 0 and upgrade_state.
constexpr size_t SHM_IMAGE_OFFSET = 8;
// upgrade_state values that mean the producer failed.
constexpr uint32_t SHM_STATE_FAILED = 0xFFFFFFFF;
constexpr uint32_t SHM_STATE_FAILED_ALT = 0xFFFFFFFE;

constexpr const char *LIBUPGRADER_NAME = "libupgrader";
constexpr const char *LIBUPGRADER_VERSION = "1.0.0.13";

// Attaches an existing segment for reading and writing, trying
// SHM_KEY_UPGRADE_ALT first, then SHM_KEY_UPGRADE; never creates one. Logs
// (info) the segment's size and attach count, or "shmctl() call failed\n"
// when its status cannot be read, then "Memory attached at ...".
// Returns the segment's address; null (nothing logged) when neither key has
// a segment, and null after "shmat failed\n" when attaching fails.
[[nodiscard]] void *upgrade_shm_attach();

// Finds or creates the segment of SHM_KEY_UPGRADE (SHM_UPGRADE_SIZE bytes,
// permissions 0666; a new segment is zero-filled) and attaches it, with the
// same log lines as upgrade_shm_attach.
// Returns the segment's address, or null when it can be neither found nor
// created, or attaching fails.
[[nodiscard]] void *upgrade_shm_create();

// Detaches the segment at address and removes the segment of
// SHM_KEY_UPGRADE. Does nothing for a null address or when SHM_KEY_UPGRADE
// has no segment. Failures are logged (error), not returned.
void upgrade_shm_destroy(void *address);

// Size in bytes of the segment at segment, as the status query of the
// attach or create that returned this address found it (the image data is
// that size less SHM_IMAGE_OFFSET).
// Returns 0 and stores the size in *size; -1 (nothing stored) when segment is
// not the address last returned by upgrade_shm_attach or upgrade_shm_create,
// the segment has been destroyed since, or its status could not be read.
[[nodiscard]] int upgrade_shm_size(const void *segment, size_t *size);

// The users of the segment at segment, as the same status query found them:
// the one that created it (shm_perm.cuid) and its owner (shm_perm.uid, which
// the creator or root can change). Any local user can create a segment
// under the fixed keys before the producer does.
// Returns 0 and stores both; -1 (nothing stored) in the cases where
// upgrade_shm_size returns -1.
[[nodiscard]] int upgrade_shm_users(const void *segment, uid_t *creator, uid_t *owner);

// The accessors take an address returned by attach or create and check nothing.
uint32_t upgrade_shm_get_state(const void *segment);
void upgrade_shm_set_state(void *segment, uint32_t value);
// Returns segment + SHM_IMAGE_OFFSET.
uint8_t *upgrade_shm_data(void *segment);

// Prints "\nInit libupgrader, Version 1.0.0.13, Build at <date> <time>\n" to
// standard output (not through the logger).
void libupgrader_print_version();
