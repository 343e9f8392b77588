// The package reader as rompack info and verify use it: the whole analysis
// (with the built-in keys and without keys), both renderings, and the XOR-32
// checksums against a word-by-word loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "inspect.h"
#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"

namespace
{

uint32_t naive_xor(const uint8_t *p, size_t len)
{
    uint32_t x = 0;
    for (size_t i = 0; i + 4 <= len; i += 4)
        x ^= static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
             static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    return x;
}

void check_checksums(const std::vector<uint8_t> &image)
{
    const uint8_t *img = image.data();
    const size_t len = image.size();
    for (size_t skew = 0; skew < 4 && skew <= len; ++skew)
        if (xor32(img + skew, len - skew) != naive_xor(img + skew, len - skew))
            abort();
    if (len < 12)
        return;
    uint32_t sum = 0;
    const uint64_t header_size = le32_load(img + 4);
    const bool inside = 12 + header_size / 4 * 4 <= len;
    if ((header_checksum_compute(img, len, 0, &sum) == 0) != inside)
        abort();
    if (inside && sum != naive_xor(img + 12, header_size / 4 * 4))
        abort();
    // A range taken from the package's own words (rom_size at 48, from offset 12 + size).
    if (len < 52)
        return;
    const uint64_t offset = 12 + header_size;
    const uint64_t rom_size = le32_load(img + 48);
    const bool fits = offset <= len && rom_size <= len - offset;
    if ((range_checksum_compute(img, len, offset, rom_size, &sum) == 0) != fits)
        abort();
    if (fits && sum != naive_xor(img + offset, rom_size))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> image(data, data + size);
    check_checksums(image);
    const RomKeys &keys = rom_built_in_keys();
    for (const RomKeys *k : {&keys, static_cast<const RomKeys *>(nullptr)}) {
        const PackageInfo info = inspect_package(image, k);
        // The renderings take most of the time; once with the keys (the tool's default) suffices.
        if (k != nullptr) {
            const std::string json = package_json(info, "package.rom").dump(2);
            const std::string text = package_text(info, "package.rom");
            if (json.empty() || text.empty())
                abort();
        }
        if (verdict_line(info.verdict).empty())
            abort();
        if (info.verdict.code == 0 &&
            (!info.header_readable || info.partitions.size() != info.header.partition_num))
            abort();
    }
    return 0;
}
