// The exclusive creation of the upgrader tool file, on its own: whatever is
// at the path when the file is created (planted there after the walk looked
// for a leftover, before the creation) stays as it is and nothing is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "rompack/rom_check.h"
#include "sim/sandbox.h"

namespace
{

struct Planted {
    const char *name;
    std::optional<std::string> file;  // a file at the path, with this content
    std::optional<std::string> link;  // a link at the path to this device path
    std::optional<std::string> target;  // content of the link's target, when any
};

const Planted kPlanted[] = {
    {"file", "planted tool\n", std::nullopt, std::nullopt},
    {"empty_file", "", std::nullopt, std::nullopt},
    {"link", std::nullopt, "/data/target", "target\n"},
    {"dangling_link", std::nullopt, "/data/none", std::nullopt},
};

void PrintTo(const Planted &p, std::ostream *os)
{
    *os << p.name;
}

class ToolFileCreate : public ::testing::TestWithParam<Planted>
{
};

TEST_P(ToolFileCreate, LeavesWhatIsThereAlone)
{
    const Planted &p = GetParam();
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string path = sb.host_path(UPGRADER_TOOL_FILE);
    if (p.file) {
        ASSERT_TRUE(sb.write_file(UPGRADER_TOOL_FILE, *p.file, 0755));
    }
    if (p.target) {
        ASSERT_TRUE(sb.write_file(*p.link, *p.target, 0644));
    }
    if (p.link) {
        ASSERT_EQ(symlink(p.link->c_str(), path.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    const size_t logged = sb.syslog().size();
    const sim::Outcome out = sb.run_fn([] {
        static const uint8_t tool[] = "#!/bin/sh\necho not the planted one\n";
        const int fd = tool_file_create(tool, sizeof(tool) - 1);
        if (fd >= 0)
            (void)close(fd);
        return fd == -2 ? 0 : 10 + (fd + 2);
    });
    EXPECT_TRUE(out.exited(0)) << "not -2 (10 + result + 2): " << out.describe();

    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (p.file) {
        EXPECT_EQ(sb.read_file(UPGRADER_TOOL_FILE), *p.file);
    }
    if (p.target) {
        EXPECT_EQ(sb.read_file(*p.link), *p.target);
    }
    if (p.link && !p.target) {
        EXPECT_FALSE(sb.exists(*p.link)) << "made through the dangling link";
    }
    EXPECT_EQ(sb.syslog().size(), logged) << sb.syslog_dump();
}

INSTANTIATE_TEST_SUITE_P(, ToolFileCreate, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
