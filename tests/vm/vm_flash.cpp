// vm_flash: the partition flasher on the kernel's MTD devices, in a device
// sandbox inside the VM.
//   vm_flash [--ui] [--read-back] [--no-checks] IMAGE ENCRYPT ID:OFFSET:SIZE...
// With --no-checks, instead of the flasher, a program that does only what
// reaches the chip, for the benchmark to measure the flasher against: every
// block of each partition erased in order and its data written straight
// from memory (only a short last block padded), each block read back after
// its write with --read-back; no queries, checks, copies or UI messages.
// The sandbox's /dev gets the kernel's /dev/mtdN and /dev/mtdblockN nodes;
// with --ui, uimon listens as the UI process; with --read-back, each block is
// read back after its write, as on a device that requires signatures. Inside, burn_partitions runs on
// IMAGE (a ROM package read into memory) with encrypt_type ENCRYPT, the
// environment table's "mtdN" entries spanning the kernel's partitions (from
// /proc/mtd, one after the other) and one partition header with burn flag 1
// per ID:OFFSET:SIZE (partition_id, partition_offset, partition_size).
// Prints "result=CODE" and "seconds=S" (the wall time of burn_partitions).
#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "flash/flasher.h"
#include "rompack/env_table.h"
#include "rompack/rom_format.h"
#include "rompack/rom_globals.h"
#include "sim/sandbox.h"

namespace {

// The kernel's partitions in order, with their sizes.
bool read_proc_mtd(EnvTable *table)
{
    std::ifstream in("/proc/mtd");
    std::string line;
    uint32_t start = 0;
    int n = 0;
    memset(table, 0, sizeof(*table));
    while (std::getline(in, line)) {
        unsigned num = 0, size = 0, erase = 0;
        if (sscanf(line.c_str(), "mtd%u: %x %x", &num, &size, &erase) != 3)
            continue;
        if (n >= ENV_MAX_ENTRIES)
            return false;
        EnvEntry &e = table->entry[n++];
        snprintf(e.name, sizeof(e.name), "mtd%u", num);
        e.start_addr = start;
        e.end_addr = start + size;
        start += size;
    }
    return n > 0;
}

bool kernel_nodes(sim::Sandbox &sandbox)
{
    DIR *dir = opendir("/dev");
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name.rfind("mtd", 0) != 0 || name.find("ro") != std::string::npos)
            continue;
        struct stat st{};
        const std::string path = "/dev/" + name;
        ok = ok && stat(path.c_str(), &st) == 0 &&
             mknod(sandbox.host_path(path).c_str(), st.st_mode, st.st_rdev) == 0;
    }
    closedir(dir);
    return ok;
}

bool read_file(const char *path, std::vector<uint8_t> *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == out->size();
}

double now()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The no-checks program: for each header, every block of its partition
// erased in order, the data blocks written from the image, each read back
// after its write when asked. Returns 0, or -1 when a call fails.
int erase_and_write(const std::vector<uint8_t> &image, const std::vector<PartitionHeader> &headers,
                    const EnvTable &table, bool read_back)
{
    static uint8_t pad[FLASH_BLOCK_SIZE], back[FLASH_BLOCK_SIZE];
    for (const PartitionHeader &h : headers) {
        char name[16];
        snprintf(name, sizeof(name), "mtd%u", h.partition_id);
        int index = 0;
        if (env_lookup(&table, name, &index) != 0)
            return -1;
        const uint32_t span = table.entry[index].end_addr - table.entry[index].start_addr;
        char path[32];
        snprintf(path, sizeof(path), "/dev/mtd%u", h.partition_id);
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        for (uint32_t off = 0; off < span; off += FLASH_BLOCK_SIZE) {
            erase_info_user ei = {off, FLASH_BLOCK_SIZE};
            if (ioctl(fd, MEMERASE, &ei) != 0)
                return -1;
            if (off >= h.partition_size)
                continue;
            const uint8_t *src = image.data() + h.partition_offset + off;
            if (h.partition_size - off < FLASH_BLOCK_SIZE) {
                memset(pad, 0xFF, sizeof(pad));
                memcpy(pad, src, h.partition_size - off);
                src = pad;
            }
            if (pwrite(fd, src, FLASH_BLOCK_SIZE, off) != static_cast<ssize_t>(FLASH_BLOCK_SIZE) ||
                (read_back && pread(fd, back, FLASH_BLOCK_SIZE, off) !=
                                  static_cast<ssize_t>(FLASH_BLOCK_SIZE)))
                return -1;
        }
        close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int arg = 1;
    const bool with_ui = argc > arg && strcmp(argv[arg], "--ui") == 0;
    if (with_ui)
        ++arg;
    const bool read_back = argc > arg && strcmp(argv[arg], "--read-back") == 0;
    if (read_back)
        ++arg;
    const bool no_checks = argc > arg && strcmp(argv[arg], "--no-checks") == 0;
    if (no_checks)
        ++arg;
    if (argc - arg < 3) {
        fprintf(stderr, "usage: vm_flash [--ui] [--read-back] [--no-checks] IMAGE ENCRYPT "
                        "ID:OFFSET:SIZE...\n");
        return 2;
    }
    std::vector<uint8_t> image;
    if (!read_file(argv[arg], &image)) {
        printf("setup=cannot read %s\n", argv[arg]);
        return 1;
    }
    const int encrypt = atoi(argv[arg + 1]);
    std::vector<PartitionHeader> headers;
    for (int i = arg + 2; i < argc; ++i) {
        PartitionHeader h{};
        if (sscanf(argv[i], "%u:%u:%u", &h.partition_id, &h.partition_offset, &h.partition_size) !=
            3) {
            fprintf(stderr, "vm_flash: bad partition %s\n", argv[i]);
            return 2;
        }
        headers.push_back(h);
    }
    std::vector<int32_t> flags(headers.size(), 1);
    static EnvTable table;
    if (image.empty() || !read_proc_mtd(&table)) {
        printf("setup=no image or no /proc/mtd\n");
        return 1;
    }

    sim::Sandbox sandbox;
    if (!sandbox.ok() || !kernel_nodes(sandbox)) {
        printf("setup=%s\n", sandbox.ok() ? "mknod failed" : sandbox.error().c_str());
        return 1;
    }
    if (with_ui) {
        if (!sandbox.install(sim::build_path("uimon"), "/bin/uimon") ||
            sandbox.start({"/bin/uimon", "--quiet", "--ready", "/tmp/uimon.ready"}) < 0 ||
            !sandbox.wait_for_file("/tmp/uimon.ready")) {
            printf("setup=uimon did not start\n");
            return 1;
        }
    }
    fflush(stdout);
    sim::Outcome outcome = sandbox.run_fn(
        [&] {
            encrypt_type = encrypt;
            CBasicUI ui;
            // Its first message stops the applications and waits a second, which
            // the run has done long before it flashes.
            ui.KillAppsOnce();
            static PackageView view;
            int result = package_view_plan(&view, image.data(), image.size(), headers.data(),
                                           flags.data(), static_cast<int>(headers.size()),
                                           static_cast<uint32_t>(encrypt));
            view.signature_verified = read_back;
            const double t0 = now();
            if (result == 0 && no_checks)
                result = erase_and_write(image, headers, table, read_back);
            else if (result == 0)
                result = burn_partitions(image.data(), image.size(), &table, &view, &ui);
            printf("result=%d\nseconds=%.3f\n", result, now() - t0);
            return 0;
        },
        600);
    if (!outcome.exited(0)) {
        printf("outcome=%s\n", outcome.describe().c_str());
        return 1;
    }
    return 0;
}
