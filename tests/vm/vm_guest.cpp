// vm_guest: the test VMs' helper, run inside the VM by the scripts of the
// host-side tests; it prints what the host checks.
//   vm_guest mtd [--read] DEV        the device's geometry, its bad blocks and
//                                    its ECC counts (ECCGETSTATS), one
//                                    "key=value" a line; --read first reads
//                                    the whole device, so that the counts
//                                    include every page as it is now
//   vm_guest erase DEV BLOCK         MEMERASE of one erase block: "0" or the
//                                    errno name
//   vm_guest sandbox DEV...          "mtd DEV" of each device, run inside a
//                                    device sandbox whose /dev has the
//                                    kernel's device nodes
//   vm_guest time CMD [ARG...]       runs CMD and prints "seconds=S", its
//                                    wall time; fails when CMD fails
// and where mtd-utils are not at hand (the armhf VM), their work as the
// tests use it:
//   vm_guest erase-all DEV           erases every good block (flash_erase)
//   vm_guest write DEV FILE          writes FILE into the good blocks from
//                                    the start, the last one padded with
//                                    0xFF (nandwrite -p)
//   vm_guest dump DEV FILE           the whole device, bad blocks included,
//                                    into FILE (nanddump --bb=dumpbad)
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace {

int describe(const char *dev, bool read_all)
{
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("open=%s\n", strerrorname_np(errno));
        return 1;
    }
    mtd_info_user info{};
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        printf("memgetinfo=%s\n", strerrorname_np(errno));
        close(fd);
        return 1;
    }
    printf("type=%u\nflags=0x%x\nsize=0x%x\nerasesize=0x%x\nwritesize=%u\noobsize=%u\n",
           static_cast<unsigned>(info.type), info.flags, info.size, info.erasesize, info.writesize,
           info.oobsize);
    std::string bad;
    for (uint32_t block = 0; info.erasesize != 0 && block < info.size / info.erasesize; ++block) {
        loff_t offset = static_cast<loff_t>(block) * info.erasesize;
        int r = ioctl(fd, MEMGETBADBLOCK, &offset);
        if (r != 0)
            bad += (bad.empty() ? "" : ",") + std::to_string(block) + (r < 0 ? "?" : "");
    }
    printf("bad=%s\n", bad.c_str());
    if (read_all) {
        std::vector<char> buf(info.erasesize);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
    }
    mtd_ecc_stats stats{};
    if (ioctl(fd, ECCGETSTATS, &stats) != 0) {
        printf("eccgetstats=%s\n", strerrorname_np(errno));
        close(fd);
        return 1;
    }
    printf("ecc_corrected=%u\necc_failed=%u\necc_badblocks=%u\n", stats.corrected, stats.failed,
           stats.badblocks);
    close(fd);
    return 0;
}

int erase_block(const char *dev, unsigned block)
{
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("open=%s\n", strerrorname_np(errno));
        return 1;
    }
    erase_info_user erase{block * 0x20000u, 0x20000u};
    int r = ioctl(fd, MEMERASE, &erase);
    printf("%s\n", r == 0 ? "0" : strerrorname_np(errno));
    close(fd);
    return 0;
}

int in_sandbox(const std::vector<const char *> &devs)
{
    sim::Sandbox sandbox;
    if (!sandbox.ok()) {
        printf("sandbox=%s\n", sandbox.error().c_str());
        return 1;
    }
    // The device root is an ordinary directory here: the kernel's nodes are
    // made in its /dev with their own numbers.
    for (const char *dev : devs) {
        struct stat st{};
        if (stat(dev, &st) != 0 ||
            mknod(sandbox.host_path(dev).c_str(), st.st_mode, st.st_rdev) != 0) {
            printf("mknod %s=%s\n", dev, strerrorname_np(errno));
            return 1;
        }
    }
    fflush(stdout);
    sim::Outcome outcome = sandbox.run_fn([&] {
        int status = 0;
        for (const char *dev : devs)
            status |= describe(dev, false);
        return status;
    });
    return outcome.exited(0) ? 0 : 1;
}

// Calls fn(fd, info, block) for every block of dev that is not bad, in
// order, until it returns false. Returns 0, or 1 after a message.
template <typename Fn>
int each_good_block(const char *dev, Fn fn)
{
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    mtd_info_user info{};
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        fprintf(stderr, "vm_guest: %s: %s\n", dev, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    int status = 0;
    for (uint32_t block = 0; block < info.size / info.erasesize; ++block) {
        loff_t offset = static_cast<loff_t>(block) * info.erasesize;
        if (ioctl(fd, MEMGETBADBLOCK, &offset) != 0)
            continue;
        if (!fn(fd, info, offset)) {
            status = 1;
            break;
        }
    }
    close(fd);
    return status;
}

int erase_all(const char *dev)
{
    return each_good_block(dev, [](int fd, const mtd_info_user &info, loff_t offset) {
        erase_info_user e{static_cast<uint32_t>(offset), info.erasesize};
        return ioctl(fd, MEMERASE, &e) == 0;
    });
}

int write_file(const char *dev, const char *file)
{
    FILE *in = fopen(file, "rb");
    if (in == nullptr)
        return 1;
    bool more = true;
    int status = each_good_block(dev, [&](int fd, const mtd_info_user &info, loff_t offset) {
        if (!more)
            return true;
        std::vector<unsigned char> block(info.erasesize, 0xFF);
        size_t n = fread(block.data(), 1, block.size(), in);
        more = n == block.size();
        return n == 0 ||
               pwrite(fd, block.data(), block.size(), offset) == static_cast<ssize_t>(block.size());
    });
    fclose(in);
    return status;
}

int dump(const char *dev, const char *file)
{
    int fd = open(dev, O_RDONLY | O_CLOEXEC);
    FILE *out = fopen(file, "wb");
    if (fd < 0 || out == nullptr)
        return 1;
    std::vector<char> buf(0x20000);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        fwrite(buf.data(), 1, static_cast<size_t>(n), out);
    close(fd);
    return fclose(out) == 0 && n == 0 ? 0 : 1;
}

double now()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int timed(char **argv)
{
    fflush(stdout);
    const double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double t1 = now();
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    printf("seconds=%.3f\n", t1 - t0);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "mtd" && argc == 3)
        return describe(argv[2], false);
    if (cmd == "mtd" && argc == 4 && strcmp(argv[2], "--read") == 0)
        return describe(argv[3], true);
    if (cmd == "erase" && argc == 4)
        return erase_block(argv[2], static_cast<unsigned>(strtoul(argv[3], nullptr, 0)));
    if (cmd == "erase-all" && argc == 3)
        return erase_all(argv[2]);
    if (cmd == "write" && argc == 4)
        return write_file(argv[2], argv[3]);
    if (cmd == "dump" && argc == 4)
        return dump(argv[2], argv[3]);
    if (cmd == "time" && argc > 2)
        return timed(argv + 2);
    if (cmd == "sandbox" && argc > 2)
        return in_sandbox(std::vector<const char *>(argv + 2, argv + argc));
    fprintf(stderr,
            "usage: vm_guest mtd [--read] DEV | erase DEV BLOCK | sandbox DEV... | time CMD... |\n"
            "       erase-all DEV | write DEV FILE | dump DEV FILE\n");
    return 2;
}
