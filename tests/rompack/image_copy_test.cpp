// Copies out of a package image that is a mapping of a file its owner cuts
// short: the copy that meets the file's new end fails, the program goes on,
// and the check names the failure (-97) instead of dying of SIGBUS.
#include "rompack/image_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "rompack/env_table.h"
#include "rompack/package_view.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A file of `size` bytes, mapped privately as the run maps a package.
struct MappedFile {
    std::string path;
    int fd = -1;
    uint8_t *map = nullptr;
    size_t size = 0;

    bool open_with(const Bytes &bytes, const std::string &at)
    {
        path = at;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        size = bytes.size();
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            return false;
        map = static_cast<uint8_t *>(p);
        return true;
    }
    ~MappedFile()
    {
        if (map != nullptr)
            (void)munmap(map, size);
        if (fd >= 0)
            (void)close(fd);
        if (!path.empty())
            (void)unlink(path.c_str());
    }
};

// The process's own SIGBUS handler: a SIGBUS that reaches it ends the test
// (it would otherwise return into the same fault again).
void on_signal(int)
{
    _exit(99);
}

TEST(ImageCopy, CopiesUntilTheFileEndsAndLeavesSigbusAsItWas)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Bytes bytes(3 * page);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/image_copy_test-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int made = mkstemp(name.data());
    ASSERT_GE(made, 0);
    (void)close(made);
    MappedFile f;
    ASSERT_TRUE(f.open_with(bytes, name.data()));

    struct sigaction own{};
    own.sa_handler = on_signal;
    sigemptyset(&own.sa_mask);
    struct sigaction saved{};
    ASSERT_EQ(sigaction(SIGBUS, &own, &saved), 0);

    Bytes out(bytes.size());
    ASSERT_EQ(image_copy(out.data(), f.map, bytes.size()), 0);
    EXPECT_EQ(out, bytes);
    ASSERT_EQ(ftruncate(f.fd, static_cast<off_t>(page)), 0);
    EXPECT_EQ(image_copy(out.data(), f.map, page), 0) << "the page that is left";
    EXPECT_EQ(image_copy(out.data(), f.map, 2 * page), -1) << "a copy past the new end";
    EXPECT_EQ(image_copy(out.data(), f.map + 2 * page, 16), -1);
    EXPECT_EQ(image_copy(out.data(), f.map + 100, 16), 0);
    EXPECT_EQ(memcmp(out.data(), bytes.data() + 100, 16), 0);

    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGBUS, &saved, &after), 0);
    EXPECT_EQ(after.sa_handler, &on_signal) << "the process's own handler is back";
}

// The check over a mapped package file that was cut short after it was
// mapped: the pass meets the end, and the check fails with -97 after the line
// saying where the package ends; with nothing left at all, at the header.
TEST(ImageCopy, CheckOfAPackageCutShortFailsWithItsCode)
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.data.assign(300000, static_cast<uint8_t>(id));
        spec.partitions.push_back(p);
    }
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Into the second partition's data, at a page boundary.
    const size_t cut = (layout.data_offset[1] + 5000) / page * page;
    const uint64_t piece = 64 * 1024;  // the pass reads the image in pieces of this size

    for (const size_t keep : {cut, size_t{0}}) {
        SCOPED_TRACE(keep);
        sim::Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        const sim::Outcome out = sb.run_fn([&] {
            MappedFile f;
            if (!f.open_with(image, "/data/upgrade.rom"))
                return 2;
            if (ftruncate(f.fd, static_cast<off_t>(keep)) != 0)
                return 3;
            (void)log_open("cuttest", 7);
            static EnvTable env;
            static PackageView view;
            const int rc = rom_pack_check(f.map, f.size, &env, &view);
            return rc == UPD_MSG_ROM_CHECKSUM_ERR ? 0 : 4;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
        char line[160];
        (void)snprintf(line, sizeof(line),
                       "the package was cut short while it was checked: it ends before byte "
                       "0x%" PRIx64 " of 0x%zx\n",
                       keep / piece * piece, image.size());
        std::vector<std::string> errors;
        for (const sim::SyslogLine &l : sb.syslog())
            if (l.level == 3)
                errors.push_back(l.message());
        EXPECT_EQ(errors, (std::vector<std::string>{line, "UPD_MSG_ROM_CHECKSUM_ERR\n"}))
            << sb.syslog_dump();
    }
}

}  // namespace
