// bench_burn: the device half of the flashing benchmark, run inside a device
// sandbox with the NAND simulator and uimon listening (see flash_bench.cpp).
//
//   bench_burn IMAGE
//
// IMAGE (4 KiB of headers, then one partition's data to its end) is mapped
// privately and writably, as the upgrade run maps a ROM file. Prints: the
// seconds of what the flasher must do with the partition's bytes (baseline:
// every block's queries, erase, write and progress message), the seconds
// of burn_partitions writing them, the private dirty and the anonymous
// memory (KiB) at idle and at their peaks while burn_partitions ran, the
// seconds of 384 progress messages alone (one per block of the partition), and the
// seconds of burn_partitions with each block read back after its write (a
// device that requires signatures).
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/bench_util.h"
#include "basicui/basic_ui.h"
#include "flash/flasher.h"
#include "ipc/ipc.h"
#include "log/log.h"
#include "rompack/env_table.h"
#include "rompack/rom_format.h"

namespace
{

constexpr uint32_t kHeadBytes = 0x1000;
constexpr uint32_t kDeviceSpan = 48u << 20;  // each benchmark device

struct Memory {
    long private_dirty = -1;  // KiB
    long anonymous = -1;      // KiB: pages not backed by a file (a copy of the image would be)
};

Memory memory()
{
    Memory m;
    FILE *f = fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr)
        return m;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        (void)sscanf(line, "Private_Dirty: %ld kB", &m.private_dirty);
        (void)sscanf(line, "Anonymous: %ld kB", &m.anonymous);
    }
    fclose(f);
    return m;
}

// What the flasher must do with the same bytes, without its own work (the
// block copy into its buffer, the tag check, the decryption): for every
// block of the partition, as the flasher asks for them, the bad-block and
// geometry queries, the erase, the write of the block's data (straight from
// the image; only a short last block is padded) and one progress message.
double baseline(int mtd, const uint8_t *data, uint32_t size, CBasicUI *ui)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/mtd%d", mtd);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -1;
    uint8_t *pad = static_cast<uint8_t *>(malloc(FLASH_BLOCK_SIZE));
    const double t0 = now();
    for (uint32_t off = 0; off < kDeviceSpan; off += FLASH_BLOCK_SIZE) {
        int64_t offs = off;
        mtd_info_user info;
        erase_info_user ei = {off, FLASH_BLOCK_SIZE};
        if (ioctl(fd, MEMGETBADBLOCK, &offs) != 0 || ioctl(fd, MEMGETINFO, &info) != 0 ||
            ioctl(fd, MEMERASE, &ei) != 0)
            return -1;
        if (off < size) {
            const uint8_t *src = data + off;
            if (size - off < FLASH_BLOCK_SIZE) {
                memset(pad, 0xFF, FLASH_BLOCK_SIZE);
                memcpy(pad, src, size - off);
                src = pad;
            }
            if (write(fd, src, FLASH_BLOCK_SIZE) != static_cast<ssize_t>(FLASH_BLOCK_SIZE))
                return -1;
        } else if (lseek(fd, FLASH_BLOCK_SIZE, SEEK_CUR) < 0) {
            return -1;
        }
        (void)ui->SetUpgradingProgressBar(50);
    }
    const double t = now() - t0;
    free(pad);
    close(fd);
    return t;
}

// The environment entry and the header of the one partition on mtd.
void plan(int mtd, size_t len, EnvTable *env, PartitionHeader *h)
{
    memset(env, 0, sizeof(*env));
    snprintf(env->entry[0].name, sizeof(env->entry[0].name), "mtd%d", mtd);
    env->entry[0].start_addr = 0;
    env->entry[0].end_addr = kDeviceSpan;
    *h = PartitionHeader{};
    h->partition_id = static_cast<uint32_t>(mtd);
    h->partition_offset = kHeadBytes;
    h->partition_size = static_cast<uint32_t>(len - kHeadBytes);
}

// burn_partitions of the one partition on mtd, from a view made beforehand
// (not timed); read_back: as a device that requires signatures, each block
// read back after its write.
double burn(int mtd, uint8_t *image, size_t len, CBasicUI *ui, bool read_back)
{
    static EnvTable env;
    static PackageView view;
    PartitionHeader h;
    plan(mtd, len, &env, &h);
    const int32_t flag = 1;
    if (package_view_plan(&view, image, len, &h, &flag, 1, 0) != 0)
        return -1;
    view.signature_verified = read_back;
    const double t0 = now();
    const int ret = burn_partitions(image, len, &env, &view, ui);
    const double t = now() - t0;
    return ret == 0 ? t : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= kHeadBytes)
        return 1;
    const size_t len = static_cast<size_t>(st.st_size);
    auto *image =
        static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    close(fd);
    if (image == MAP_FAILED)
        return 1;

    (void)log_open("upgrader", 6);
    (void)ipc_set_own_id(IPC_ID_UPGRADER);
    CBasicUI ui;
    (void)ui.SetKillMode(7);
    (void)ui.SetUpgradingProgressBar(30);        // its one-second pause, before any timing
    volatile uint32_t sink = xor32(image, len);  // the file's pages in the page cache
    (void)sink;

    // Memory first, on a device of its own, while nothing has run yet.
    const Memory idle = memory();
    std::atomic<bool> done{false};
    std::atomic<long> peak_dirty{idle.private_dirty};
    std::atomic<long> peak_anon{idle.anonymous};
    std::thread sampler([&] {
        while (!done.load()) {
            const Memory m = memory();
            if (m.private_dirty > peak_dirty.load())
                peak_dirty.store(m.private_dirty);
            if (m.anonymous > peak_anon.load())
                peak_anon.store(m.anonymous);
            struct timespec step = {0, 1000 * 1000};
            (void)nanosleep(&step, nullptr);
        }
    });
    // As a device that requires signatures flashes: each block also read back.
    const double t_mem = burn(2, image, len, &ui, true);
    done.store(true);
    sampler.join();

    // Throughput: the two alternately, each on a device of its own (erased
    // again block by block in every round), best of five: the machine's
    // other work slows single rounds down.
    const uint32_t size = static_cast<uint32_t>(len - kHeadBytes);
    double t_raw = 1e9, t_burn = 1e9, t_read = 1e9;
    for (int round = 0; round < 5; ++round) {
        const double r = baseline(3, image + kHeadBytes, size, &ui);
        const double b = burn(4, image, len, &ui, false);
        const double rb = burn(5, image, len, &ui, true);
        if (r < 0 || b < 0 || rb < 0 || t_mem < 0)
            return 1;
        t_raw = r < t_raw ? r : t_raw;
        t_burn = b < t_burn ? b : t_burn;
        t_read = rb < t_read ? rb : t_read;
    }
    const double t0 = now();
    for (uint32_t off = 0; off < kDeviceSpan; off += FLASH_BLOCK_SIZE)
        (void)ui.SetUpgradingProgressBar(50);
    const double t_ui = now() - t0;
    printf("raw %.6f\nburn %.6f\nmemory %ld %ld %ld %ld\nui %.6f\nreadback %.6f\n", t_raw, t_burn,
           idle.private_dirty, peak_dirty.load(), idle.anonymous, peak_anon.load(), t_ui, t_read);
    return 0;
}
