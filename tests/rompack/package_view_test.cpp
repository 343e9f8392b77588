// The verification pass against an image that changes under it: the pass
// compares every header byte it streams with the copy taken before it, and
// the check refuses the package when one differs. The changes are made
// between the copy and the pass: by hand for the pass alone, and from the
// logger's transport (called in the checking process, between the header
// stage's last line and the pass) for the whole check.
#include "rompack/package_view.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "guarded_image.h"
#include "log/log.h"
#include "log/mac_protocol.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Two partitions of data in one package; the ROM header scrambled, as the
// device's packages are.
Bytes two_partitions(RomLayout *layout)
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    spec.scramble_key[0] = 9;
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.data.assign(3000 + id, static_cast<uint8_t>(0x10 * id));
        spec.partitions.push_back(p);
    }
    Bytes image;
    EXPECT_EQ(rom_build(spec, &image, layout), 0);
    return image;
}

// What the check copies before its pass: the ROM header's bytes and record,
// then the partition headers.
void copy_headers(PackageView *view, const Bytes &image)
{
    memcpy(view->header_bytes, image.data(), PACKAGE_HEADER_BYTES_MAX);
    ASSERT_EQ(rom_header_read(image.data(), image.size(), &view->rom_header), 0);
    view->header_bytes_len = static_cast<size_t>(rom_header_bytes_needed(view->rom_header.rom_header_size));
    package_view_copy_headers(view, image.data(), image.size());
    ASSERT_EQ(view->header_count, 2);
}

TEST(PackageViewPass, FindsTheFirstHeaderByteThatDiffersFromItsCopy)
{
    RomLayout layout{};
    const Bytes image = two_partitions(&layout);
    ASSERT_FALSE(image.empty());
    const size_t p1 = layout.header_offset[1];
    const struct {
        const char *name;
        std::vector<size_t> flipped;  // bytes that differ in the image the pass reads
        bool changed;
        size_t at;
    } cases[] = {
        {"unchanged", {}, false, 0},
        {"rom_header_first_byte", {0}, true, 0},
        {"rom_header_scrambled_byte", {40}, true, 40},
        {"rom_header_last_byte", {ROM_HEADER_BYTES - 1}, true, ROM_HEADER_BYTES - 1},
        {"partition_header_byte", {p1 + 30}, true, p1 + 30},
        {"first_partition_header_first_byte", {layout.header_offset[0]}, true,
         layout.header_offset[0]},
        {"partition_header_last_byte", {p1 + PARTITION_HEADER_BYTES - 1}, true,
         p1 + PARTITION_HEADER_BYTES - 1},
        {"the_first_of_two", {p1 + 8, 20}, true, 20},
        // Data are covered by the checksums and block tags, not by this.
        {"data_byte", {layout.data_offset[1] + 7}, false, 0},
    };
    for (const auto &c : cases) {
        PackageView view{};
        copy_headers(&view, image);
        Bytes passed = image;
        for (size_t at : c.flipped)
            passed[at] ^= 0x01;
        GuardedImage guarded(passed, passed.size());
        ASSERT_TRUE(guarded.ok());
        ASSERT_EQ(package_view_pass(&view, guarded.data(), guarded.size(), nullptr), 0) << c.name;
        EXPECT_EQ(view.changed, c.changed) << c.name;
        EXPECT_EQ(view.changed_at, c.at) << c.name;
        EXPECT_TRUE(view.tagged) << c.name;
        package_view_release(&view);
    }
}

// The transport's send is called with each line's text: at the header
// stage's last line it flips one byte of the image under the check.
struct Flip {
    uint8_t *image;
    size_t at;
    int sent;
};
Flip flip;

int flip_at_last_header_line(MacProtocolOps *, const void *data, int)
{
    if (strstr(static_cast<const char *>(data), ": len:") != nullptr) {
        flip.image[flip.at] ^= 0x01;
        ++flip.sent;
    }
    return 0;
}

TEST(PackageViewPass, TheCheckRefusesAnImageThatChangedDuringIt)
{
    RomLayout layout{};
    const Bytes image = two_partitions(&layout);
    ASSERT_FALSE(image.empty());
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // 0x28: a byte of the scrambled ROM header, read from the copy only.
    const sim::Outcome out = sb.run_fn([&] {
        GuardedImage guarded(image, image.size());
        if (!guarded.ok())
            return 90;
        log_open("viewtest", 7);
        static MacProtocolOps ops{};
        ops.send = flip_at_last_header_line;
        flip = Flip{guarded.data(), 0x28, 0};
        log_set_transport(&ops);
        EnvTable env{};
        RomHeader header{};
        PartitionHeader parts[ROM_MAX_PARTITIONS]{};
        int32_t flags[ROM_MAX_PARTITIONS]{};
        const int code = rom_pack_check(guarded.data(), guarded.size(), &env, &header, parts, flags);
        log_set_transport(nullptr);
        if (flip.sent != 1)
            return 91;
        return code == UPD_MSG_ROM_CHECKSUM_ERR ? 0 : 100 + (-code & 0x7F);
    });
    EXPECT_TRUE(out.exited(0)) << out.describe() << " (100 + the code's magnitude: another code)\n"
                               << sb.syslog_dump();
    std::vector<std::string> errors;
    for (const sim::SyslogLine &l : sb.syslog())
        if (l.level == LOG_ERR) {
            std::string m = l.message();
            while (!m.empty() && m.back() == '\n')
                m.pop_back();
            errors.push_back(m);
        }
    const std::vector<std::string> want = {"the package changed while it was checked (byte 0x28)",
                                           "UPD_MSG_ROM_CHECKSUM_ERR"};
    EXPECT_EQ(errors, want) << sb.syslog_dump();
}

}  // namespace
