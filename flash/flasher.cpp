#include "flash/flasher.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "aes/aes128.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "keys/rom_keys.h"

static_assert(FLASH_BLOCK_SIZE == PACKAGE_BLOCK_SIZE, "the package is tagged in flash blocks");

namespace
{

// The one block buffer through which every block of data goes to the flash,
// and the buffer a block is read back into (the program runs on one thread).
struct FlasherState {
    uint8_t block_buffer[FLASH_BLOCK_SIZE];
    uint8_t read_back[FLASH_BLOCK_SIZE];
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

// Block j of partition k's data into the block buffer, as it goes to the
// flash: copied from the image and checked against the tag the verification
// recorded, the head decrypted there, a short last block padded with 0xFF.
// Returns 0, or -81 after the line naming the partition and the block (that
// it differs, or that the package was cut short under the copy).
int prepare_block(const PackageView &view, int k, uint32_t j, const uint8_t *image,
                  size_t image_len)
{
    const PartitionHeader &h = view.partition_headers[k];
    uint32_t len = 0;
    const int copied = package_view_copy_block(view, k, j, image, image_len, state.block_buffer,
                                               &len);
    if (copied == -2) {
        log_error("mtd%" PRIu32 ": block %" PRIu32 " of partition %d (image offset 0x%" PRIx64
                  ") cannot be read: the package was cut short, not written\n",
                  h.partition_id, j, k,
                  uint64_t{h.partition_offset} + uint64_t{j} * FLASH_BLOCK_SIZE);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    if (copied != 0) {
        log_error("mtd%" PRIu32 ": block %" PRIu32 " of partition %d (image offset 0x%" PRIx64
                  ") differs from the verified package, not written\n",
                  h.partition_id, j, k,
                  uint64_t{h.partition_offset} + uint64_t{j} * FLASH_BLOCK_SIZE);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    if (j == 0 && view.rom_header.encrypt_type == 1 && h.partition_size >= PARTITION_HEAD_SIZE)
        decrypt_partition_head(PARTITION_HEAD_KEY, state.block_buffer, PARTITION_HEAD_SIZE);
    if (len < FLASH_BLOCK_SIZE)
        memset(state.block_buffer + len, 0xFF, FLASH_BLOCK_SIZE - len);
    return 0;
}

// Reads the block at offset back and compares it with the block buffer just
// written. Returns 0, or -81 after its line.
int read_back_block(int fd, const char *path, uint64_t offset, uint32_t j)
{
    const ssize_t r = pread(fd, state.read_back, FLASH_BLOCK_SIZE, static_cast<off_t>(offset));
    if (r != static_cast<ssize_t>(FLASH_BLOCK_SIZE)) {
        log_error("%s: reading back block %" PRIu32 " at 0x%" PRIx64 " failed (%zd, errno=%d)\n",
                  path, j, offset, r, errno);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    if (memcmp(state.read_back, state.block_buffer, FLASH_BLOCK_SIZE) != 0) {
        log_error("%s: block %" PRIu32 " read back at 0x%" PRIx64 " differs from the data written\n",
                  path, j, offset);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    return 0;
}

}  // namespace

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


int write_mtd_flash_with_progress(const PackageView *view, int index, const uint8_t *image,
                                  size_t image_len, const EnvTable *env_table, int *progress,
                                  int partitions_to_write, CBasicUI *ui)
{
    if (view == nullptr || image == nullptr || env_table == nullptr || progress == nullptr ||
        ui == nullptr || partitions_to_write < 1 || index < 0 || index >= view->header_count)
        return -1;
    const PartitionHeader *header = &view->partition_headers[index];
    const uint32_t share = 84u / (2u * static_cast<uint32_t>(partitions_to_write));
    const int p0 = *progress;
    const int base = p0 + static_cast<int>(share);
    const uint32_t size = header->partition_size;
    if (!range_in_image(header->partition_offset, size, image_len)) {
        log_error("partition_size 0x%x runs past the end of the image (0x%zx bytes)\n", size,
                  image_len);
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
    const int fd = open(path, O_RDWR | O_CLOEXEC);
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
        // The block's bytes are in the block buffer and checked before the
        // block is erased: a block that differs leaves the flash untouched.
        const bool writes = j < data_blocks || (j == data_blocks && tail != 0);
        if (writes) {
            const int rc = prepare_block(*view, index, j, image, image_len);
            if (rc != 0) {
                (void)close(fd);
                return rc;
            }
        }
        if (non_region_erase(fd, static_cast<uint32_t>(offset)) != 0) {
            log_error("[%s-%d] errno=%d", "write_mtd_flash_with_progress", 1402, errno);
            (void)close(fd);
            return UPD_MSG_FLASH_ERASE_ERR;
        }
        if (j == data_blocks)
            log_debug("last size:%x\n", tail);
        if (writes) {
            // The tags of the full-block and of the padded-block write.
            const int tag = j < data_blocks ? 1415 : 1438;
            const ssize_t r = write_block(fd, state.block_buffer, FLASH_BLOCK_SIZE);
            if (r < 0 && tag == 1415)
                log_error("[%s-%d] errno=%d\n", "write_mtd_flash_with_progress", tag, errno);
            else if (r < 0)
                log_error("[%s-%d] errno=%d, strerror = %s\n", "write_mtd_flash_with_progress",
                          tag, errno, strerror(errno));
            else if (r > 0)
                log_error("[%s-%d] short write: 0x%zx of 0x%x bytes\n",
                          "write_mtd_flash_with_progress", tag, static_cast<size_t>(r),
                          FLASH_BLOCK_SIZE);
            if (r != 0) {
                (void)close(fd);
                return UPD_MSG_FLASH_WRITE_ERR;
            }
            // A device that requires signatures trusts only what the flash
            // holds: each block is read back right after it is written.
            if (view->signature_verified) {
                const int rc = read_back_block(fd, path, offset, j);
                if (rc != 0) {
                    (void)close(fd);
                    return rc;
                }
            }
            if (tag == 1438)
                log_error("write done\n");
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

int burn_partitions(const uint8_t *image, size_t image_len, const EnvTable *env_table,
                    const PackageView *view, CBasicUI *ui)
{
    if (ui == nullptr || view == nullptr)
        return -1;
    // Only partitions whose headers the verification copied are written,
    // whatever else the flags say.
    const int num = static_cast<int>(view->rom_header.partition_num);
    const int count = num < view->header_count ? num : view->header_count;
    if (count > 0 && (image == nullptr || env_table == nullptr))
        return -1;
    const int32_t *burn_flags = view->burn_flags;
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (burn_flags[i] == 1)
            ++n;
    int progress = 16;
    for (int i = 0; i < count; ++i) {
        if (burn_flags[i] != 1)
            continue;
        const PartitionHeader &h = view->partition_headers[i];
        if (!range_in_image(h.partition_offset, h.partition_size, image_len)) {
            log_error("partition %d data (partition_offset %" PRIu32 ", partition_size %" PRIu32
                      ") run past the end of the image (%zu bytes)\n",
                      i, h.partition_offset, h.partition_size, image_len);
            print_upd_msg(UPD_MSG_PART_CHECKSUM_ERR);
            return UPD_MSG_PART_CHECKSUM_ERR;
        }
        const int ret = write_mtd_flash_with_progress(view, i, image, image_len, env_table,
                                                      &progress, n, ui);
        if (ret < 0) {
            print_upd_msg(ret);
            return ret;
        }
    }
    (void)ui->SetUpgradingProgressBar(100);
    return 0;
}
