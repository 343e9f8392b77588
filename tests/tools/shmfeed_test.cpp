// shmfeed, run inside device sandboxes (own IPC namespace).
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "sim/sandbox.h"

namespace {

// Each test runs the shmfeed program in a sandbox of its own and then inspects the System V
// segments and semaphores it left there. SetUp installs the program, the shmfeed() helper runs one
// command line, and expect_segment() looks at the result from another process in the sandbox. A
// segment outlives the process that made it, so separate load, show and remove commands act on the
// same one. A package must be written to kPackage before a load can read it.
constexpr int kKey = 0xA130;
constexpr int kAltKey = 0x1079B;
// 40 MiB whatever the package's size; the first 8 bytes are the prefix, which leaves 41943032 for
// the package.
constexpr size_t kSegmentSize = 41943040;
constexpr const char *kTool = "/app/bin/shmfeed";
constexpr const char *kPackage = "/data/pkg.rom";

// Stores v least significant byte first on a host of either byte order: 124 becomes 7C 00 00 00.
void put32(std::string &s, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[offset + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A package whose header is short enough (rom_header_size 124) to be stored
// plain, followed by data bytes 0, 1, 2, ...
std::string make_package(size_t data_len)
{
    // The data starts at 136: three words of 4 bytes and then the 124 bytes that rom_header_size
    // counts. Fields not set below stay zero.
    std::string p(136 + data_len, '\0');
    put32(p, 0, 0x52524F4D);
    put32(p, 4, 124);
    put32(p, 8, 0xC0FFEE);
    put32(p, 20, 2);
    put32(p, 24, 562);
    put32(p, 32, 1);
    put32(p, 36, 2);
    put32(p, 40, 3);
    put32(p, 44, 4);
    put32(p, 48, 4096);
    put32(p, 52, 0xABCD);
    put32(p, 120, 1);
    for (size_t i = 0; i < data_len; ++i)
        p[136 + i] = static_cast<char>(i);
    return p;
}

class ShmfeedTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("shmfeed"), kTool)) << "build the shmfeed target";
    }

    // Runs shmfeed with its standard output and error in files; returns its
    // exit status.
    int shmfeed(const std::string &args, std::string *output = nullptr, std::string *errors = nullptr)
    {
        // The shell is needed for the redirections, which empty both files at each run; it also
        // splits args at spaces.
        auto out = sb.run({"/bin/sh", "-c",
                           std::string(kTool) + " " + args + " >/tmp/out.txt 2>/tmp/err.txt"});
        if (output != nullptr)
            *output = sb.read_file("/tmp/out.txt");
        if (errors != nullptr)
            *errors = sb.read_file("/tmp/err.txt");
        return out.kind == sim::Outcome::Exited ? out.value : -1;
    }

    // Checks the segment of key inside the sandbox: size, permissions, state
    // word and the package behind the 8-byte prefix, zeros after it.
    void expect_segment(int key, const std::string &package, uint32_t state)
    {
        // The segment exists only in the sandbox's IPC namespace, so the look-up has to run there.
        // Only a status comes back: 1 for a failed expectation, 2 for no segment.
        auto out = sb.run_fn([&] {
            // Size 0 without IPC_CREAT finds an existing segment of any size and never makes one.
            int shmid = shmget(key, 0, 0);
            if (shmid < 0)
                return 2;
            struct shmid_ds ds{};
            EXPECT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.shm_segsz, kSegmentSize);
            EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
            auto *seg = static_cast<const uint8_t *>(shmat(shmid, nullptr, SHM_RDONLY));
            uint32_t word;
            memcpy(&word, seg + 4, 4);
            EXPECT_EQ(word, state);
            EXPECT_EQ(memcmp(seg + 8, package.data(), package.size()), 0);
            // Needs a package smaller than the room; with one that fills the segment this index
            // would lie past its end.
            EXPECT_EQ(seg[8 + package.size()], 0);
            return testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe();
    }

    sim::Sandbox sb;
};

TEST_F(ShmfeedTest, LoadFillsTheSegment)
{
    const std::string package = make_package(1000);
    ASSERT_TRUE(sb.write_file(kPackage, package));
    ASSERT_EQ(shmfeed(std::string("load ") + kPackage + " --state -1"), 0);
    expect_segment(kKey, package, 0xFFFFFFFF);

    // A second, shorter load leaves nothing of the first behind it.
    const std::string shorter = make_package(10);
    ASSERT_TRUE(sb.write_file(kPackage, shorter));
    ASSERT_EQ(shmfeed(std::string("load ") + kPackage + " --state 0x7"), 0);
    // The shorter package has 146 bytes, and the first load left the data value 10 at that index,
    // so the zero expected behind the package shows that the old bytes were cleared.
    expect_segment(kKey, shorter, 7);
}

TEST_F(ShmfeedTest, AltKey)
{
    const std::string package = make_package(64);
    ASSERT_TRUE(sb.write_file(kPackage, package));
    ASSERT_EQ(shmfeed(std::string("load --alt-key ") + kPackage), 0);
    expect_segment(kAltKey, package, 0);
    auto out = sb.run_fn([] { return shmget(kKey, 0, 0) < 0 ? 0 : 1; });
    EXPECT_TRUE(out.exited(0)) << "a segment under 0xA130 was made too";
}

TEST_F(ShmfeedTest, ShowPrintsSizeStateAndHeader)
{
    ASSERT_TRUE(sb.write_file(kPackage, make_package(100)));
    ASSERT_EQ(shmfeed(std::string("load ") + kPackage + " --state 4294967294"), 0);
    std::string shown;
    ASSERT_EQ(shmfeed("show", &shown), 0);
    EXPECT_EQ(shown,
              "key: 0xA130\n"
              "size: 41943040\n"
              "created by: uid 0\n"
              "owner: uid 0\n"
              "attaches: 0\n"
              "state: 0xFFFFFFFE (failed)\n"
              "magic_num: 0x52524F4D\n"
              "rom_header_size: 124\n"
              "rom_header_checksum: 0x00C0FFEE\n"
              "partition_num: 2\n"
              "device_id: 562\n"
              "rom_version: 1.2.3.4\n"
              "rom_size: 4096\n"
              "rom_checksum: 0x0000ABCD\n"
              "encrypt_type: 1\n");
}

// The downloader fills only a segment of its own: one that another user
// made first under the key is left alone (the device that requires
// signatures would not use it either).
TEST_F(ShmfeedTest, AnotherUsersSegmentIsNotLoaded)
{
    ASSERT_EQ(geteuid(), 0u) << "another user's segment (uid 1000) needs root";
    const std::string package = make_package(64);
    ASSERT_TRUE(sb.write_file(kPackage, package));
    auto made = sb.run_fn([] {
        if (setresuid(1000, 1000, 1000) != 0)
            return 1;
        return execl(kTool, kTool, "load", kPackage, "--alt-key", static_cast<char *>(nullptr)) ==
                       0
                   ? 0
                   : 2;
    });
    ASSERT_TRUE(made.exited(0)) << made.describe();
    std::string shown, errors;
    ASSERT_EQ(shmfeed("show", &shown), 0);
    EXPECT_NE(shown.find("created by: uid 1000\nowner: uid 1000\n"), std::string::npos) << shown;
    ASSERT_TRUE(sb.write_file(kPackage, make_package(10)));
    EXPECT_EQ(shmfeed(std::string("load --alt-key ") + kPackage, nullptr, &errors), 1);
    EXPECT_NE(errors.find("the segment 0x1079B was created by uid 1000 and is owned by uid 1000, "
                          "not by this user (uid 0): not loaded"),
              std::string::npos)
        << errors;
    expect_segment(kAltKey, package, 0);  // as uid 1000 left it
}

TEST_F(ShmfeedTest, RemoveDeletesBothKeysAndTheLockSet)
{
    ASSERT_TRUE(sb.write_file(kPackage, make_package(8)));
    ASSERT_EQ(shmfeed(std::string("load --lock ") + kPackage), 0);
    ASSERT_EQ(shmfeed(std::string("load --alt-key ") + kPackage), 0);
    std::string output;
    ASSERT_EQ(shmfeed("remove", &output), 0);
    EXPECT_EQ(output,
              "removed the segment 0x1079B\n"
              "removed the segment 0xA130\n"
              "removed the semaphore set 0xA130\n");
    auto out = sb.run_fn([] {
        return shmget(kKey, 0, 0) < 0 && shmget(kAltKey, 0, 0) < 0 && semget(kKey, 1, 0) < 0 ? 0 : 1;
    });
    EXPECT_TRUE(out.exited(0));
    std::string errors;
    EXPECT_EQ(shmfeed("show", &output, &errors), 1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(errors, "shmfeed: no segment under 0x1079B or 0xA130\n");
    // Nothing left: nothing to say, and still a success.
    ASSERT_EQ(shmfeed("remove", &output), 0);
    EXPECT_EQ(output, "");
}

TEST_F(ShmfeedTest, AFileThatIsNotARomPackageNeedsForce)
{
    // The magic and the header size survive the cut, but 100 bytes end before the 136 that the
    // header needs.
    std::string cut = make_package(0).substr(0, 100);
    struct Case {
        std::string content;
        const char *flags;
        int status;
        const char *message;  // on standard error
        bool loaded;
    };
    const Case cases[] = {
        {"plain text, not a package\n", "", 3, "is not a ROM package (no ROM magic at its start); --force", false},
        {cut, "", 3, "is not a ROM package (its ROM header is cut short or oversized)", false},
        {"plain text, not a package\n", "--force ", 0, "warning: /data/pkg.rom is not a ROM package", true},
        {make_package(16), "", 0, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20) + " " + c.flags);
        ASSERT_TRUE(sb.write_file(kPackage, c.content));
        std::string errors;
        EXPECT_EQ(shmfeed(std::string("load ") + c.flags + kPackage, nullptr, &errors), c.status);
        if (*c.message == '\0')
            EXPECT_EQ(errors, "");
        else
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        if (c.loaded)
            expect_segment(kKey, c.content, 0);
        else
            EXPECT_TRUE(sb.run_fn([] { return shmget(kKey, 0, 0) < 0 ? 0 : 1; }).exited(0));
        // Clears the segment of a loaded row, so that a row expecting none cannot find an earlier
        // one.
        ASSERT_EQ(shmfeed("remove"), 0);
    }
}

TEST_F(ShmfeedTest, APackageMayFillTheSegmentExactly)
{
    const size_t room = kSegmentSize - 8;
    std::string package = make_package(room - 136);
    // 41943032 bytes fit; one more must be refused with status 1, leaving the segment of the first
    // load for the check below.
    for (size_t size : {room, room + 1}) {
        SCOPED_TRACE(size);
        package.resize(size, static_cast<char>(room - 136 - 1));
        ASSERT_TRUE(sb.write_file(kPackage, package));
        EXPECT_EQ(shmfeed(std::string("load ") + kPackage), size == room ? 0 : 1);
    }
    // The last byte of the segment is the package's last byte.
    auto out = sb.run_fn([] {
        auto *seg = static_cast<const uint8_t *>(shmat(shmget(kKey, 0, 0), nullptr, SHM_RDONLY));
        return seg[kSegmentSize - 1] == static_cast<uint8_t>(kSegmentSize - 8 - 136 - 1) ? 0 : 1;
    });
    EXPECT_TRUE(out.exited(0));
}

TEST_F(ShmfeedTest, LockWaitsForTheHolderAndIsGivenBack)
{
    // The memory lock held by another process (value 0, no undo).
    auto held = sb.run_fn([] {
        int semid = semget(kKey, 1, IPC_CREAT | 0666);
        struct sembuf give = {0, 1, 0}, take = {0, -1, 0};
        // A value of 1 means free and 0 taken. With no SEM_UNDO the 0 stays after this process
        // ends.
        return semid >= 0 && semop(semid, &give, 1) == 0 && semop(semid, &take, 1) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(held.exited(0));

    const std::string package = make_package(32);
    ASSERT_TRUE(sb.write_file(kPackage, package));
    int id = sb.start({kTool, "load", kPackage, "--lock"});
    ASSERT_GT(id, 0);
    auto released = sb.run_fn([] {
        int semid = semget(kKey, 1, 0);
        // Polls the kernel's waiter count until shmfeed waits on the lock.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (semctl(semid, 0, GETNCNT) != 1) {
            if (std::chrono::steady_clock::now() > end)
                return 2;
            struct timespec step = {0, 1000000};
            nanosleep(&step, nullptr);
        }
        if (shmget(kKey, 0, 0) >= 0)
            return 3;  // copied without the lock
        struct sembuf give = {0, 1, 0};
        return semop(semid, &give, 1) == 0 ? 0 : 4;
    });
    ASSERT_TRUE(released.exited(0)) << released.describe();
    EXPECT_TRUE(sb.wait(id, 30).exited(0));
    expect_segment(kKey, package, 0);
    // The value comes back as the exit status: the release made it 1, shmfeed took it to 0 and
    // must raise it to 1 again.
    auto value = sb.run_fn([] { return semctl(semget(kKey, 1, 0), 0, GETVAL); });
    EXPECT_TRUE(value.exited(1)) << "the lock was not given back";
}

TEST_F(ShmfeedTest, RefusesWhatDoesNotFit)
{
    // A segment made by another process, smaller than the package.
    auto made = sb.run_fn([] { return shmget(kKey, 4096, IPC_CREAT | 0666) >= 0 ? 0 : 1; });
    ASSERT_TRUE(made.exited(0));
    // 4096 data bytes make a package of 4232, and 4240 with the prefix, which is more than the
    // segment's 4096.
    ASSERT_TRUE(sb.write_file(kPackage, make_package(4096)));
    EXPECT_EQ(shmfeed(std::string("load ") + kPackage), 1);
    // 0x100000000 is one more than 32 bits hold. Status 2, not 1, shows that the value is refused
    // before the segment's size matters.
    EXPECT_EQ(shmfeed(std::string("load ") + kPackage + " --state 0x100000000"), 2);
    EXPECT_EQ(shmfeed("load /data/missing.rom"), 1);
}

}  // namespace
