#include "flash/flasher.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "flash/aes128.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "rompack/rom_globals.h"
#include "keys/rom_keys.h"
#if UPGRADER_REQUIRE_SIGNATURE
#include "rompack/rom_signature.h"
#endif

namespace
{

// The one block buffer, for the padded last block of a partition (the
// program runs on one thread).
struct FlasherState {
    uint8_t block_buffer[FLASH_BLOCK_SIZE];
};

FlasherState state;

// Writes len bytes at the device's position. Returns 0 when all of them were
// stored, -1 when write failed (errno set) and the count stored otherwise.
ssize_t write_block(int fd, const uint8_t *data, size_t len)
{
    ssize_t n = write(fd, data, len);
    if (n < 0)
        return -1;
    return static_cast<size_t>(n) == len ? 0 : n;
}

#if UPGRADER_REQUIRE_SIGNATURE
// Compares what the flash holds for partition h with the digest of the
// signature check. Returns 0, or -81 after its line.
int check_written_partition(const PartitionHeader &h, const EnvTable *env_table)
{
    uint8_t verified[crypto_hash_sha256_BYTES];
    if (signature_partition_digest(h.partition_offset, h.partition_size, verified) != 0) {
        log_error("mtd%" PRIu32 ": no verified digest of the data (partition_offset %" PRIu32
                  ", partition_size %" PRIu32 ")\n",
                  h.partition_id, h.partition_offset, h.partition_size);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    uint8_t stored[crypto_hash_sha256_BYTES];
    const int rc = read_back_partition(&h, env_table, stored);
    if (rc != 0)
        return rc;
    if (sodium_memcmp(stored, verified, sizeof(stored)) != 0) {
        log_error("mtd%" PRIu32 ": the data read back differ from the verified package\n",
                  h.partition_id);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    return 0;
}
#endif

// The environment entry of the partition's "mtdN", its name in name;
// nullptr, with the error logged, when the environment has none.
const EnvEntry *partition_entry(const PartitionHeader *header, const EnvTable *env_table,
                                char (&name)[16])
{
    (void)snprintf(name, sizeof(name), "mtd%" PRIu32, header->partition_id);
    int index = 0;
    if (env_lookup(env_table, name, &index) != 0) {
        log_error("%s isnot exist!\n", name);
        return nullptr;
    }
    return &env_table->entry[index];
}

}  // namespace

int read_back_partition(const PartitionHeader *header, const EnvTable *env_table, uint8_t *digest)
{
    if (header == nullptr || env_table == nullptr || digest == nullptr)
        return -1;
    char name[16];
    const EnvEntry *entry = partition_entry(header, env_table, name);
    if (entry == nullptr)
        return UPD_MSG_MTD_ENV_LOSED;
    const EnvEntry &e = *entry;
    char path[32];
    (void)snprintf(path, sizeof(path), "/dev/mtd%" PRIu32, header->partition_id);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("%s open failed!\n", path);
        return UPD_MSG_MTD_OPEN_ERR;
    }
    const uint32_t part_blocks =
        e.end_addr > e.start_addr ? (e.end_addr - e.start_addr) / FLASH_BLOCK_SIZE : 0;
    crypto_hash_sha256_state sha;
    (void)crypto_hash_sha256_init(&sha);  // always 0
    uint32_t left = header->partition_size;
    for (uint32_t k = 0; k < part_blocks && left > 0; ++k) {
        const uint64_t offset = static_cast<uint64_t>(k) * FLASH_BLOCK_SIZE;
        if (check_bad_block(fd, offset) != 0)
            continue;
        const uint32_t n = left < FLASH_BLOCK_SIZE ? left : FLASH_BLOCK_SIZE;
        const ssize_t r = pread(fd, state.block_buffer, n, static_cast<off_t>(offset));
        if (r != static_cast<ssize_t>(n)) {
            log_error("%s: reading back 0x%x bytes at 0x%" PRIx64 " failed (%zd, errno=%d)\n", path, n,
                      offset, r, errno);
            (void)close(fd);
            return UPD_MSG_FLASH_WRITE_ERR;
        }
        (void)crypto_hash_sha256_update(&sha, state.block_buffer, n);
        left -= n;
    }
    (void)close(fd);
    if (left > 0) {
        log_error("%s: 0x%x bytes of the data are not on the flash\n", path, left);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    (void)crypto_hash_sha256_final(&sha, digest);
    return 0;
}

int check_bad_block(int fd, uint64_t offset)
{
    int64_t offs = static_cast<int64_t>(offset);  // the kernel's 64-bit loff_t
    int ret = ioctl(fd, MEMGETBADBLOCK, &offs);
    if (ret < 0) {
        log_error("ioctl error MEMGETBADBLOCK [%s-%d] errno=%d", "check_bad_block", 1319, errno);
        return -1;
    }
    if (ret == 1) {
        log_error("[%s-%d] MEMGETBADBLOCK found a bad block at 0x%x, skip it", "check_bad_block",
                  1325, static_cast<unsigned>(offset));
        return 1;
    }
    return 0;
}

int non_region_erase(int fd, uint32_t offset)
{
    mtd_info_user meminfo;
    memset(&meminfo, 0, sizeof(meminfo));
    if (ioctl(fd, MEMGETINFO, &meminfo) != 0) {
        log_error("ioctl error MEMGETINFO [%s] errno=%d\n", "non_region_erase", errno);
        return -1;
    }
    if (meminfo.erasesize != FLASH_BLOCK_SIZE) {
        log_error(
            "------------FLASH_BLOCK_SIZE------ERROR---------------meminfo.erasesize = 0x%x\n",
            meminfo.erasesize);
        // Erasing with another size while stepping in 128 KiB blocks would
        // leave parts of blocks unerased or erase data just written.
        errno = EINVAL;
        return -1;
    }
    erase_info_user erase;
    erase.start = offset;
    erase.length = meminfo.erasesize;
    int nRet = ioctl(fd, MEMERASE, &erase);
    if (nRet != 0)
        log_error("Adding [%s-%d] nRet=%d", "non_region_erase", 1302, nRet);
    return nRet;
}

int write_mtd_flash_with_progress(const PartitionHeader *header, const uint8_t *data,
                                  size_t data_len, const EnvTable *env_table, int *progress,
                                  int partitions_to_write, CBasicUI *ui)
{
    if (header == nullptr || data == nullptr || env_table == nullptr || progress == nullptr ||
        ui == nullptr || partitions_to_write < 1)
        return -1;
    const uint32_t share = 84u / (2u * static_cast<uint32_t>(partitions_to_write));
    const int p0 = *progress;
    const int base = p0 + static_cast<int>(share);
    const uint32_t size = header->partition_size;
    if (size > data_len) {
        log_error("partition_size 0x%x runs past the end of the image (0x%zx bytes left)\n", size,
                  data_len);
        return UPD_MSG_PART_CHECKSUM_ERR;
    }

    char name[16];
    const EnvEntry *entry = partition_entry(header, env_table, name);
    if (entry == nullptr)
        return UPD_MSG_MTD_ENV_LOSED;
    const uint32_t start_addr = entry->start_addr;
    const uint32_t end_addr = entry->end_addr;
    log_info("%s start_addr:%x end_addr:%x\n", name, start_addr, end_addr);

    char path[32];
    (void)snprintf(path, sizeof(path), "/dev/mtd%" PRIu32, header->partition_id);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        log_error("%s open failed!\n", path);
        return UPD_MSG_MTD_OPEN_ERR;
    }

    const uint32_t part_blocks = (end_addr - start_addr) / FLASH_BLOCK_SIZE;
    const uint32_t data_blocks = size / FLASH_BLOCK_SIZE;
    const uint32_t tail = size % FLASH_BLOCK_SIZE;
    log_debug("part_blocks:%d, data_blocks:%d size:%x\n", static_cast<int>(part_blocks),
              static_cast<int>(data_blocks), size);

    uint32_t j = 0;
    for (uint32_t k = 0; k < part_blocks; ++k) {
        const uint64_t offset = static_cast<uint64_t>(k) * FLASH_BLOCK_SIZE;
        if (check_bad_block(fd, offset) != 0) {
            if (lseek(fd, FLASH_BLOCK_SIZE, SEEK_CUR) < 0) {
                (void)close(fd);
                return UPD_MSG_FLASH_ERASE_ERR;
            }
            continue;
        }
        if (non_region_erase(fd, static_cast<uint32_t>(offset)) != 0) {
            log_error("[%s-%d] errno=%d", "write_mtd_flash_with_progress", 1402, errno);
            (void)close(fd);
            return UPD_MSG_FLASH_ERASE_ERR;
        }
        if (j < data_blocks) {
            const ssize_t r =
                write_block(fd, data + static_cast<size_t>(j) * FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE);
            if (r < 0)
                log_error("[%s-%d] errno=%d\n", "write_mtd_flash_with_progress", 1415, errno);
            else if (r > 0)
                log_error("[%s-%d] short write: 0x%zx of 0x%x bytes\n",
                          "write_mtd_flash_with_progress", 1415, static_cast<size_t>(r),
                          FLASH_BLOCK_SIZE);
            if (r != 0) {
                (void)close(fd);
                return UPD_MSG_FLASH_WRITE_ERR;
            }
        } else if (j == data_blocks) {
            log_debug("last size:%x\n", tail);
            if (tail != 0) {
                memset(state.block_buffer, 0xFF, sizeof(state.block_buffer));
                memcpy(state.block_buffer,
                       data + static_cast<size_t>(data_blocks) * FLASH_BLOCK_SIZE, tail);
                const ssize_t r = write_block(fd, state.block_buffer, FLASH_BLOCK_SIZE);
                if (r < 0)
                    log_error("[%s-%d] errno=%d, strerror = %s\n", "write_mtd_flash_with_progress",
                              1438, errno, strerror(errno));
                else if (r > 0)
                    log_error("[%s-%d] short write: 0x%zx of 0x%x bytes\n",
                              "write_mtd_flash_with_progress", 1438, static_cast<size_t>(r),
                              FLASH_BLOCK_SIZE);
                if (r != 0) {
                    (void)close(fd);
                    return UPD_MSG_FLASH_WRITE_ERR;
                }
                log_error("write done\n");
            }
        }
        ++j;
        (void)ui->SetUpgradingProgressBar(base + static_cast<int>(j * share) /
                                                     static_cast<int>(part_blocks));
    }

    const uint32_t needed = data_blocks + (tail != 0 ? 1u : 0u);
    if (j < needed) {
        log_error("%s: the data need %u good blocks, the partition has %u\n", path, needed, j);
        (void)close(fd);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    *progress = p0 + 2 * static_cast<int>(share);
    (void)close(fd);
    return 0;
}

int burn_partitions(uint8_t *image, size_t image_len, const EnvTable *env_table, int count,
                    const PartitionHeader *headers, const int32_t *burn_flags, CBasicUI *ui)
{
    if (ui == nullptr || (count > 0 && (image == nullptr || env_table == nullptr ||
                                        headers == nullptr || burn_flags == nullptr)))
        return -1;
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (burn_flags[i] == 1)
            ++n;
    int progress = 16;
    for (int i = 0; i < count; ++i) {
        if (burn_flags[i] != 1)
            continue;
        const PartitionHeader &h = headers[i];
        if (!range_in_image(h.partition_offset, h.partition_size, image_len)) {
            log_error("partition %d data (partition_offset %" PRIu32 ", partition_size %" PRIu32
                      ") run past the end of the image (%zu bytes)\n",
                      i, h.partition_offset, h.partition_size, image_len);
            print_upd_msg(UPD_MSG_PART_CHECKSUM_ERR);
            return UPD_MSG_PART_CHECKSUM_ERR;
        }
        uint8_t *data = image + h.partition_offset;
        if (encrypt_type == 1 && h.partition_size >= PARTITION_HEAD_SIZE)
            decrypt_partition_head(PARTITION_HEAD_KEY, data, PARTITION_HEAD_SIZE);
        int ret = write_mtd_flash_with_progress(&h, data, image_len - h.partition_offset,
                                                env_table, &progress, n, ui);
#if UPGRADER_REQUIRE_SIGNATURE
        // Only the bytes on the flash count: the image may have changed
        // since its signature was checked.
        if (ret == 0)
            ret = check_written_partition(h, env_table);
#endif
        if (ret < 0) {
            print_upd_msg(ret);
            return ret;
        }
    }
    (void)ui->SetUpgradingProgressBar(100);
    return 0;
}
