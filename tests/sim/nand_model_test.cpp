// The NAND simulator's flash model on its own: a chip on the files that
// nand_create makes in a temporary directory, driven by the model's calls
// without the preload library or a sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/nand_files.h"
#include "sim/nand_model.h"

namespace
{

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;

// One chip of 8 blocks of 128 KiB with 2 KiB pages, whose description adds
// faults; the model started on its files.
class NandModel : public ::testing::Test
{
protected:
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void make(const std::string &faults, uint64_t cut_at = 0)
    {
        char tmpl[] = "/tmp/nand_model_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/proc").c_str(), 0755), 0);
        const std::string text = "mtd0 size=0x100000 " + faults + "\n";
        ASSERT_EQ(sim::nand_create(root_, text, sim::nand_library_path()), "");
        char error[160] = "";
        ASSERT_EQ(nandsim::nand_parse(text.data(), text.size(), &desc_, error, sizeof(error)), 0)
            << error;
        chip_ = nandsim::NandChip{};
        chip_.d = desc_.dev[0];
        ASSERT_EQ(nandsim::nand_chip_open(&chip_, dir().c_str()), 0);
        start(cut_at);
    }

    void start(uint64_t cut_at)
    {
        ASSERT_EQ(nandsim::nand_model_start(dir().c_str(), cut_at, 0, ::pread64, ::pwrite64), 0);
    }

    std::string dir() const { return root_ + nandsim::NAND_DIR; }

    // Programs one page of byte b at off; the bytes stored.
    ssize_t put_page(uint64_t off, uint8_t b)
    {
        const std::vector<uint8_t> page(kPage, b);
        size_t stored = 0;
        return nandsim::nand_write(chip_, page.data(), page.size(), static_cast<int64_t>(off),
                                   &stored);
    }

    std::string root_;
    nandsim::NandDescription desc_{};
    nandsim::NandChip chip_{};
};

TEST_F(NandModel, ProgramAfterErase)
{
    make("");
    ASSERT_EQ(nandsim::nand_erase(chip_, kBlock, kBlock), 0);
    ASSERT_EQ(put_page(kBlock, 0x5a), static_cast<ssize_t>(kPage));
    std::vector<uint8_t> back(kPage + 1);
    ASSERT_EQ(nandsim::nand_read(chip_, back.data(), back.size(), kBlock),
              static_cast<ssize_t>(kPage + 1));
    EXPECT_EQ(back, [] {
        std::vector<uint8_t> want(kPage, 0x5a);
        want.push_back(0xFF);
        return want;
    }());
    EXPECT_EQ(sim::nand_map(root_, 0), ".W......");
    EXPECT_EQ(sim::nand_ops(root_), (std::vector<std::string>{"mtd0 erase 0x20000 0x20000 ok",
                                                              "mtd0 write 0x20000 0x800 0x800"}));
}

// NAND cells only go from 1 to 0: a second program without an erase keeps
// old AND new bits, and the record says so.
TEST_F(NandModel, PageProgrammedTwiceAndsBitsAndIsRecorded)
{
    make("");
    ASSERT_EQ(put_page(0, 0xF0), static_cast<ssize_t>(kPage));
    ASSERT_EQ(put_page(0, 0x3C), static_cast<ssize_t>(kPage));
    std::vector<uint8_t> back(kPage);
    ASSERT_EQ(nandsim::nand_read(chip_, back.data(), back.size(), 0), static_cast<ssize_t>(kPage));
    EXPECT_EQ(back, std::vector<uint8_t>(kPage, 0x30));
    EXPECT_EQ(sim::nand_map(root_, 0), "X.......");
    EXPECT_EQ(sim::nand_ops(root_),
              (std::vector<std::string>{"mtd0 write 0x0 0x800 0x800", "mtd0 reprogram 0x0 0x800",
                                        "mtd0 write 0x0 0x800 0x800"}));
}

// A bad block refuses the erase (and stops it there), a worn block
// (erase-fail) is erased and reports EIO without turning bad.
TEST_F(NandModel, BadAndEraseFailBlocks)
{
    make("bad=2 erase-fail=4");
    int bad = -1;
    ASSERT_EQ(nandsim::nand_getbad(chip_, 2 * kBlock, &bad), 0);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(nandsim::nand_erase(chip_, kBlock, 2 * kBlock), EIO);

    ASSERT_EQ(put_page(4 * kBlock, 0x00), static_cast<ssize_t>(kPage));
    EXPECT_EQ(nandsim::nand_erase(chip_, 4 * kBlock, kBlock), EIO);
    std::vector<uint8_t> back(kPage);
    ASSERT_EQ(nandsim::nand_read(chip_, back.data(), back.size(), 4 * kBlock),
              static_cast<ssize_t>(kPage));
    EXPECT_EQ(back, std::vector<uint8_t>(kPage, 0xFF));
    ASSERT_EQ(nandsim::nand_getbad(chip_, 4 * kBlock, &bad), 0);
    EXPECT_EQ(bad, 0);

    // A block marked bad refuses as well; past the end there is none to mark.
    ASSERT_EQ(nandsim::nand_markbad(chip_, 6 * kBlock), 0);
    EXPECT_EQ(nandsim::nand_erase(chip_, 6 * kBlock, kBlock), EIO);
    EXPECT_EQ(nandsim::nand_markbad(chip_, 8 * kBlock), EINVAL);

    EXPECT_EQ(sim::nand_map(root_, 0), ".EB.E.B.");
    EXPECT_EQ(sim::nand_ops(root_),
              (std::vector<std::string>{
                  "mtd0 getbad 0x40000 1", "mtd0 erase 0x20000 0x40000 EIO",
                  "mtd0 write 0x80000 0x800 0x800", "mtd0 erase 0x80000 0x20000 EIO",
                  "mtd0 getbad 0x80000 0", "mtd0 markbad 0xc0000 ok",
                  "mtd0 erase 0xc0000 0x20000 EIO", "mtd0 markbad 0x100000 EINVAL"}));
}

// The power cut ends the calling process in the middle of the erase and
// leaves the block interrupted: marked, some pages erased and some not.
TEST_F(NandModel, PowerCutLeavesTheBlockInterrupted)
{
    make("");
    for (uint32_t p = 0; p < kBlock / kPage; ++p)
        ASSERT_EQ(put_page(kBlock + p * kPage, 0x00), static_cast<ssize_t>(kPage));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (nandsim::nand_model_start(dir().c_str(), sim::nand_op_count(root_) + 1, 0, ::pread64,
                                      ::pwrite64) == 0)
            (void)nandsim::nand_erase(chip_, kBlock, kBlock);
        _exit(0);  // not reached when the power cut works
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(sim::nand_map(root_, 0), ".I......");
    const std::vector<std::string> ops = sim::nand_ops(root_);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "mtd0 erase 0x20000 0x20000 cut");
    const std::string image = sim::nand_image(root_, 0).substr(kBlock, kBlock);
    size_t erased = 0, kept = 0;
    for (uint32_t p = 0; p < kBlock / kPage; ++p) {
        const std::string page = image.substr(p * kPage, kPage);
        erased += page == std::string(kPage, '\xff') ? 1 : 0;
        kept += page == std::string(kPage, '\0') ? 1 : 0;
    }
    EXPECT_GT(erased, 0u);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(erased + kept, kBlock / kPage);
}

}  // namespace
