// The shared image buffer, in device sandboxes (own IPC namespace, own syslog).
#include "shm/image_buffer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <sys/shm.h>
#include <vector>

#include "log/log.h"
#include "sim/sandbox.h"

namespace {

// Logged by in_sandbox after body has returned, so everything before it belongs to the test.
constexpr const char *kEndMark = "end of test";

struct Message {
    int level;
    std::string text;
};

class ImageBufferTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body in a process inside the sandbox with the logger open, then
    // collects the module's log lines (the logger prefix removed) up to the
    // end mark that the process logs last.
    std::vector<Message> in_sandbox(const std::function<void()> &body)
    {
        auto out = sb.run_fn([&] {
            log_open("shmtest", 7);
            body();
            log_info("%s", kEndMark);
            return testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe();
        // Log lines arrive on their own schedule, so the list is read only after the end mark has
        // been seen.
        EXPECT_TRUE(sb.wait_for_log(kEndMark)) << sb.syslog_dump();
        std::vector<Message> messages;
        for (const sim::SyslogLine &line : sb.syslog()) {
            std::string text = line.message();
            // The mark itself is left out, so the message counts in the tests cover the module's
            // lines and what body logs.
            if (text == kEndMark)
                break;
            messages.push_back({line.level, text});
        }
        return messages;
    }

    sim::Sandbox sb;
};

// A segment as another process of the device would make it, with a marker
// byte at the start of its image data.
int make_segment(int key, size_t size, uint8_t marker)
{
    int shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    if (shmid < 0)
        return -1;
    void *p = shmat(shmid, nullptr, 0);
    // shmat reports failure as the address -1, not as null.
    if (reinterpret_cast<intptr_t>(p) == -1)
        return -1;
    static_cast<uint8_t *>(p)[SHM_IMAGE_OFFSET] = marker;
    // Detached again, so the module finds a segment with no attachments and logs a count of 0.
    shmdt(p);
    return shmid;
}

// Run inside the sandbox: the device path itself.
void write_device_file(const char *path, const std::string &text)
{
    FILE *f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Upper-case hexadecimal without a 0x prefix, the form in which the module logs the address.
std::string address_text(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

TEST_F(ImageBufferTest, AttachPrefersTheAlternativeKey)
{
    auto messages = in_sandbox([] {
        // The two segments differ in size and in marker byte, so both the data and the logged size
        // tell which one was attached.
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE, 8192, 0xA1), 0);
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE_ALT, 12288, 0xB2), 0);
        void *seg = upgrade_shm_attach();
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(upgrade_shm_data(seg)[0], 0xB2);
        size_t size = 0;
        EXPECT_EQ(upgrade_shm_size(seg, &size), 0);
        EXPECT_EQ(size, 12288u);
        // The address is known only in the sandbox process, so a file carries it out to be
        // compared with the log.
        write_device_file("/tmp/address", address_text(seg));
    });
    const std::string address = sb.read_file("/tmp/address");
    ASSERT_FALSE(address.empty());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "Size of memory segment is 12288\n");
    // The wording is compared letter for letter, spelling included. The count is 0 because it does
    // not include the attachment that follows.
    EXPECT_EQ(messages[1].text, "Numbre of attaches 0\n");
    EXPECT_EQ(messages[2].text, "Memory attached at " + address + "\n");
    for (const Message &m : messages)
        EXPECT_EQ(m.level, 6) << m.text;
}

TEST_F(ImageBufferTest, AttachFallsBackToTheMainKey)
{
    in_sandbox([] {
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE, 8192, 0xA1), 0);
        void *seg = upgrade_shm_attach();
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(upgrade_shm_data(seg)[0], 0xA1);
    });
}

TEST_F(ImageBufferTest, AttachWithoutSegmentReturnsNullSilently)
{
    auto messages = in_sandbox([] {
        EXPECT_EQ(upgrade_shm_attach(), nullptr);
        // Size 0 without IPC_CREAT makes shmget a pure lookup, so the check cannot create the
        // segment it asks about.
        EXPECT_LT(shmget(SHM_KEY_UPGRADE, 0, 0), 0) << "attach created a segment";
        EXPECT_LT(shmget(SHM_KEY_UPGRADE_ALT, 0, 0), 0) << "attach created a segment";
    });
    EXPECT_TRUE(messages.empty()) << sb.syslog_dump();
}

TEST_F(ImageBufferTest, CreateMakesA40MiBSegment)
{
    auto messages = in_sandbox([] {
        void *seg = upgrade_shm_create();
        ASSERT_NE(seg, nullptr);
        size_t size = 0;
        EXPECT_EQ(upgrade_shm_size(seg, &size), 0);
        // 40 * 1024 * 1024 = 41943040.
        EXPECT_EQ(size, 41943040u);
        EXPECT_EQ(upgrade_shm_get_state(seg), 0u);  // zero-filled by the kernel

        int shmid = shmget(SHM_KEY_UPGRADE, 0, 0);
        ASSERT_GE(shmid, 0);
        struct shmid_ds ds{};
        ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
        // The mask keeps the permission bits alone, since the kernel also stores status flags in
        // mode.
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
        EXPECT_EQ(ds.shm_segsz, SHM_UPGRADE_SIZE);
        write_device_file("/tmp/address", address_text(seg));

        // A second create finds the segment and attaches it again.
        void *again = upgrade_shm_create();
        ASSERT_NE(again, nullptr);
        // The same id proves that the segment was reused and not replaced by a new one.
        EXPECT_EQ(shmget(SHM_KEY_UPGRADE, 0, 0), shmid);
    });
    // Each of the two creates logs three lines: size, attach count and address.
    ASSERT_EQ(messages.size(), 6u) << sb.syslog_dump();
    EXPECT_EQ(messages[0].text, "Size of memory segment is 41943040\n");
    EXPECT_EQ(messages[1].text, "Numbre of attaches 0\n");
    EXPECT_EQ(messages[2].text, "Memory attached at " + sb.read_file("/tmp/address") + "\n");
    // The first attachment is still in place when the second create looks, so the count is now 1.
    EXPECT_EQ(messages[4].text, "Numbre of attaches 1\n");
}

TEST_F(ImageBufferTest, AccessorsReadTheLayout)
{
    in_sandbox([] {
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE, 4096, 0x4D), 0);
        auto *seg = static_cast<uint8_t *>(upgrade_shm_attach());
        ASSERT_NE(seg, nullptr);
        const uint32_t word0 = 0x11223344;
        // The layout under test is word 0 at offset 0, the state at offset 4 and the image from
        // offset 8. Each part gets its own value, so a write at the wrong offset shows up.
        memcpy(seg, &word0, 4);

        const uint32_t failed = 0xFFFFFFFF;
        memcpy(seg + 4, &failed, 4);
        EXPECT_EQ(upgrade_shm_get_state(seg), 0xFFFFFFFFu);
        EXPECT_EQ(upgrade_shm_data(seg), seg + 8);
        EXPECT_EQ(upgrade_shm_data(seg)[0], 0x4D);

        // Differs from the earlier state in its last bit, so a call that wrote nothing would leave
        // 0xFFFFFFFF and fail below.
        upgrade_shm_set_state(seg, 0xFFFFFFFE);
        uint32_t raw = 0;
        memcpy(&raw, seg + 4, 4);
        EXPECT_EQ(raw, 0xFFFFFFFEu);
        memcpy(&raw, seg, 4);
        EXPECT_EQ(raw, word0) << "set_state touched word 0";
        EXPECT_EQ(seg[8], 0x4D) << "set_state touched the image";
    });
}

TEST_F(ImageBufferTest, SizeOnlyForTheAttachedSegment)
{
    in_sandbox([] {
        // An arbitrary start value that must survive each failing call.
        size_t size = 77;
        EXPECT_EQ(upgrade_shm_size(nullptr, &size), -1);
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE, 4096, 0), 0);
        auto *seg = static_cast<uint8_t *>(upgrade_shm_attach());
        ASSERT_NE(seg, nullptr);
        // An address inside the segment is not enough; it has to be the one that attach returned.
        EXPECT_EQ(upgrade_shm_size(seg + 8, &size), -1);
        EXPECT_EQ(size, 77u) << "written on failure";
        upgrade_shm_destroy(seg);
        // After the destroy the old address no longer belongs to an attached segment, so it is
        // refused and not read.
        EXPECT_EQ(upgrade_shm_size(seg, &size), -1);
        EXPECT_EQ(size, 77u);
    });
}

TEST_F(ImageBufferTest, DestroyDetachesAndRemoves)
{
    auto messages = in_sandbox([] {
        // Null is tried before a segment exists and again after the create, where it must leave
        // the segment alone.
        upgrade_shm_destroy(nullptr);
        void *seg = upgrade_shm_create();
        ASSERT_NE(seg, nullptr);
        upgrade_shm_destroy(nullptr);
        EXPECT_GE(shmget(SHM_KEY_UPGRADE, 0, 0), 0) << "destroy(null) removed the segment";
        log_info("destroying");
        upgrade_shm_destroy(seg);
        EXPECT_LT(shmget(SHM_KEY_UPGRADE, 0, 0), 0);
    });
    // Three lines from the create, then the "destroying" line of the test and one line from the
    // destroy. The calls with null log nothing.
    ASSERT_EQ(messages.size(), 5u) << sb.syslog_dump();
    EXPECT_EQ(messages[3].text, "destroying");
    EXPECT_EQ(messages[4].text, "detach the shared memory");
    EXPECT_EQ(messages[4].level, 6);
}

TEST_F(ImageBufferTest, DestroyWithoutMainSegmentDoesNotDetach)
{
    auto messages = in_sandbox([] {
        // Only the alternative key exists. The destroy finds no segment under the main key, so it
        // neither detaches this one nor removes it.
        ASSERT_GE(make_segment(SHM_KEY_UPGRADE_ALT, 4096, 0x5A), 0);
        auto *seg = static_cast<uint8_t *>(upgrade_shm_attach());
        ASSERT_NE(seg, nullptr);
        log_info("destroying");
        upgrade_shm_destroy(seg);
        // Reading through seg would crash the process if the segment had been detached.
        EXPECT_EQ(seg[8], 0x5A);  // still attached
        EXPECT_GE(shmget(SHM_KEY_UPGRADE_ALT, 0, 0), 0);
    });
    ASSERT_FALSE(messages.empty());
    // The test's own line is the last, so the destroy logged no detach.
    EXPECT_EQ(messages.back().text, "destroying");
}

TEST(LibupgraderVersion, PrintsBannerToStandardOutput)
{
    testing::internal::CaptureStdout();
    libupgrader_print_version();
    // Pushes buffered text out to the captured descriptor before the capture is read.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The version is fixed, while the build date and time are checked by form only.
    const std::regex banner(
        "^\nInit libupgrader, Version 1\\.0\\.0\\.13, Build at "
        "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n$");
    EXPECT_TRUE(std::regex_search(out, banner)) << out;
}

}  // namespace
