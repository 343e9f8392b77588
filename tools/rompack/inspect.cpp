/*
 * Decodes a package image held in memory into a PackageInfo and renders that as JSON or as text.
 * inspect_package reads the ROM header, walks the partitions and runs the checks on the way; the
 * first failure becomes the verdict, but the walk goes on while the bytes it needs are in the
 * file, so that later findings are still reported. Header fields that scrambling may have garbled
 * are listed by name in unreadable, and both renderers ask field_readable before they show one.
 * inspect_package leaves the fingerprint and source of the keys unset: a caller that wants them
 * shown fills them in before rendering.
 */
#include "inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "fingerprint.h"
#include "rompack/result_codes.h"
#include "rompack/rom_structure.h"

namespace {

// The place of a named ROM header field, offset and width in bytes. The name is also the key that
// field_readable looks up, so it must be spelt as the renderers spell it.
struct FieldSpan {
    const char *name;
    int offset;
    int width;
};

// Header fields that the scrambling can hide (everything outside the plain
// words at 0..11, 20, 48 and 52).
const FieldSpan kScrambledFields[] = {
    {"rom_type", 12, 4},      {"process_type", 16, 4},  {"device_id", 24, 4},     {"oem_id", 28, 4},
    {"rom_version", 32, 16},  {"mid_version", 60, 16},  {"sw_protect", 76, 4},    {"compat_flags", 80, 4},
    {"tail_magic", 104, 4},   {"moved_word_20", 108, 4}, {"moved_word_52", 112, 4}, {"moved_word_48", 116, 4},
    {"encrypt_type", 120, 4}, {"scramble_key", 124, 16},
};

// Eight digits with leading zeros, so 0x20 gives "0x00000020": ten characters and the terminator,
// which fit the 16 bytes.
std::string hex32(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

// Records a failure in v. The partition is its index in the package, or -1 for a failure of the
// package as a whole.
void fail(Verdict &v, int code, Failure failure, const std::string &detail, int partition = -1)
{
    // A code other than 0 means that an earlier check has already decided the verdict. Later calls
    // change nothing, so the order of the checks in inspect_package decides which failure is
    // reported.
    if (v.code != 0)
        return;
    v.code = code;
    v.failure = failure;
    v.detail = detail;
    v.partition = partition;
}


}  // namespace

// Falls back to "?" when the conversion fails, so the renderers can use the result without a check
// of their own.
std::string package_version_text(const uint32_t *v)
{
    char b[VERSION_TEXT_SIZE];
    return version_to_text(v, b, sizeof(b)) == 0 ? b : "?";
}

// Names the partition for the reports; it makes no verdict, which is left to
// rom_check_partition_kind. The id is judged first and the type only for ids from
// SPECIAL_PARTITION_ID_MIN up, so a flash partition of a wrong type is still called "flash".
std::string partition_kind(const PartitionHeader &h)
{
    if (h.partition_id <= FLASH_PARTITION_ID_MAX)
        return "flash";
    if (h.partition_id < SPECIAL_PARTITION_ID_MIN)
        return "invalid";
    if (h.partition_type == PARTITION_TYPE_UPGRADER_TOOL)
        return "upgrader_tool";
    if (h.partition_type == PARTITION_TYPE_CONFIG_MODIFY)
        return "config_modify";
    // A special id with a type that is neither of the two above.
    return "ignored";
}

// A name that is not in unreadable counts as readable once the header was read. A misspelt name
// would therefore pass for readable, and a garbled value would be shown as a real one.
bool field_readable(const PackageInfo &info, const std::string &name)
{
    return info.header_readable &&
           std::find(info.unreadable.begin(), info.unreadable.end(), name) == info.unreadable.end();
}

PackageInfo inspect_package(const std::vector<uint8_t> &image, const RomKeys *keys)
{
    return inspect_package(image.data(), image.size(), keys);
}

// keys may be null: the header is then decoded as stored. Nothing is thrown or returned for a bad
// package; the caller reads info.verdict, and the flags words_readable and header_readable tell
// how far the decoding got.
PackageInfo inspect_package(const uint8_t *img, size_t len, const RomKeys *keys)
{
    PackageInfo info;
    info.file_size = len;
    // Kept apart from keys_match so that the text report can tell wrong keys from no keys at all.
    info.keys_given = keys != nullptr;
    Verdict &v = info.verdict;
    // The same length-checked checks as the device's verification, in its
    // order; the first failure makes the verdict.
    RomFault f;
    // Turns the result of one check into a verdict. A fault marked as out of range becomes
    // CutShort whatever was being checked, except for the magic, which stays NotAPackage. f is
    // shared by all the checks, so its text is taken here, before the next one can overwrite it.
    // The return value speaks of this check alone, even when the verdict was already decided.
    auto check = [&](int rc, Failure failure, int partition = -1) {
        if (rc != 0)
            fail(v, f.code, f.range && failure != Failure::NotAPackage ? Failure::CutShort : failure, f.text,
                 partition);
        return rc == 0;
    };

    (void)check(rom_check_magic(img, len, &f), Failure::NotAPackage);
    // The first three words are never scrambled, so they are taken before the full header is known
    // to be there, and even after a wrong magic. A report on a truncated file can then still show
    // them.
    if (len >= ROM_HEADER_FIXED_BYTES) {
        info.words_readable = true;
        info.header.magic_num = le32_load(img);
        info.header.rom_header_size = le32_load(img + 4);
        info.header.rom_header_checksum = le32_load(img + 8);
        // The size alone tells a scrambled header from a plain one; no key is needed to see it.
        info.scrambled = info.header.rom_header_size > ROM_HEADER_SIZE_PLAIN_MAX;
    }
    // An oversized rom_header_size is a bad field, not a cut file.
    if (rom_check_header_bytes(img, len, &f) != 0) {
        // Calls fail directly because check would turn a range fault into CutShort. With the limit
        // of 164, a rom_header_size of 200 is reported as HeaderSize, while a size of 160 in a
        // file of 100 bytes is reported as CutShort.
        const bool oversized = info.words_readable && info.header.rom_header_size > ROM_HEADER_SIZE_MAX;
        fail(v, f.code, oversized ? Failure::HeaderSize : Failure::CutShort, f.text);
        return info;
    }
    // From here on the whole header lies inside the file, which the decoding below relies on.
    const uint32_t header_size = info.header.rom_header_size;
    RomHeader h;
    if (keys != nullptr) {
        (void)rom_header_read(img, len, &h, keys->header_subst_table);  // bounds checked above
    } else {
        rom_header_decode(img, &h);  // as stored: the scrambled fields stay unreadable
    }
    info.header = h;
    info.header_readable = true;
    if (info.scrambled) {
        // The scrambled part holds copies of three words that also stand in plain at offsets 20,
        // 52 and 48. Only if all three copies come out equal to the plain words did the table
        // descramble the header. For a plain header this test is skipped, since it has nothing to
        // prove.
        info.keys_match = keys != nullptr && h.moved_word_20 == h.partition_num &&
                          h.moved_word_52 == h.rom_checksum && h.moved_word_48 == h.rom_size;
        if (!info.keys_match) {
            // The scrambled range starts at SCRAMBLE_OFFSET and is rom_header_size - 36 bytes
            // long: 128 bytes for a header of 164. A field that starts before its end counts as
            // unreadable; one that starts at or after it is plain and stays readable.
            const int range_end = SCRAMBLE_OFFSET + static_cast<int>(header_size) - 36;
            for (const FieldSpan &fs : kScrambledFields)
                if (fs.offset < range_end)
                    info.unreadable.push_back(fs.name);
        }
        // table_checked says that the test took place, table_mismatch that it failed. Without the
        // first, a plain header would look like a confirmed match.
        info.keys.table_checked = keys != nullptr;
        info.keys.table_mismatch = keys != nullptr && !info.keys_match;
    }
    // Bytes 124..139 are plain and inside the header from rom_header_size 128 on.
    if (header_size >= ROM_HEADER_SIZE)
        info.keys.package_check = stored_key_check(h.scramble_key);

    // With keys, the descrambled tail magic is what the device tests, whether
    // or not the keys look right; without them only a plain one is known.
    if (keys != nullptr || field_readable(info, "tail_magic"))
        (void)check(rom_check_tail_magic(h, &f), Failure::TailMagic);
    (void)check(rom_check_partition_num(h, &f), Failure::PartitionCount);

    // A mismatch still leaves a computed sum worth showing beside the stored one, so it is kept.
    // Only a range fault leaves the field empty, because the bytes to sum were not all there.
    // f.range is looked at only after a failed check.
    uint32_t sum = 0;
    if (check(rom_check_header_checksum(img, len, h, &sum, &f), Failure::HeaderChecksum) || !f.range)
        info.header_checksum_computed = sum;
    if (check(rom_check_rom_checksum(img, len, h, &sum, &f), Failure::RomChecksum) || !f.range)
        info.rom_checksum_computed = sum;

    // An excessive partition_num has already failed above; the cap keeps the walk bounded. A count
    // of 20 walks 14 partitions.
    const size_t count = std::min<size_t>(h.partition_num, ROM_MAX_PARTITIONS);
    uint64_t at = rom_first_partition_header(h);
    for (size_t k = 0; k < count; ++k) {
        const int pk = static_cast<int>(k);
        PartitionInfo p;
        p.index = k;
        p.header_offset = at;
        // Without this header there is no way to find the next one, so the walk ends. The
        // partition gets no entry, so partitions may hold fewer than partition_num entries and the
        // verdict may name an index that is not among them.
        if (!check(rom_check_partition_header_bytes(len, at, pk, &f), Failure::CutShort, pk))
            break;
        (void)partition_header_read(img, len, at, &p.header);  // the 56 bytes lie in the file
        const PartitionHeader &ph = p.header;
        p.kind = partition_kind(ph);
        p.head_encrypted = rom_head_encrypted(h.encrypt_type, ph.partition_id, ph.partition_type, ph.partition_size);
        (void)check(rom_check_partition_magic(ph, pk, &f), Failure::PartitionMagic, pk);
        // The computed sum is kept on a mismatch and left out on a range fault, as for the ROM
        // header; the same holds for the data checksum below.
        if (check(rom_check_partition_header_checksum(img, len, at, ph, pk, &sum, &f),
                  Failure::PartitionHeaderChecksum, pk) ||
            !f.range)
            p.header_checksum_computed = sum;
        if (check(rom_check_partition_checksum(img, len, ph, pk, &sum, &f), Failure::PartitionChecksum, pk) ||
            !f.range)
            p.checksum_computed = sum;
        // One check covers both the id and the type, so its result code is needed to pick the
        // matching Failure.
        const int kind_rc = rom_check_partition_kind(ph, pk, &f);
        (void)check(kind_rc, kind_rc == UPD_MSG_PARTITION_ID_ERROR ? Failure::PartitionId : Failure::PartitionType,
                    pk);
        // Added even when its checks failed, so that the reports show the faulty partition too.
        info.partitions.push_back(p);
        // The next position comes from the header just read, so this must stay the last step of
        // the round.
        at = rom_next_partition_header(at, ph);
    }
    return info;
}

// The wording appears in the verdict line and in the JSON "phrase". CutShort can come from nearly
// any check, so its phrase does not say which one; the verdict's detail does.
const char *failure_phrase(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "good";
    case Failure::NotAPackage:
        return "not a ROM package";
    case Failure::CutShort:
        return "the package is cut short";
    case Failure::HeaderSize:
        return "ROM header size out of range";
    case Failure::TailMagic:
        return "ROM header tail magic wrong";
    case Failure::PartitionCount:
        return "more than 14 partitions";
    case Failure::HeaderChecksum:
        return "ROM header checksum mismatch";
    case Failure::RomChecksum:
        return "package checksum mismatch";
    case Failure::PartitionMagic:
        return "partition header magic wrong";
    case Failure::PartitionHeaderChecksum:
        return "partition header checksum mismatch";
    case Failure::PartitionChecksum:
        return "partition data checksum mismatch";
    case Failure::PartitionId:
        return "partition id not allowed";
    case Failure::PartitionType:
        return "flash partition of a wrong type";
    }
    // Reached only by a value without a case above. As the switch has no default, compilers can
    // warn when a new Failure is left out.
    return "unknown failure";
}

// The table mismatch comes first, being read from the header itself; the stored key check is named
// only when the table raised no objection. Empty when neither speaks against the keys. Both
// sentences quote fingerprint and source, which must be set by then.
std::string KeysReport::mismatch_text() const
{
    if (table_mismatch)
        return "the keys " + fingerprint + " (" + source +
               ") do not descramble its ROM header: the copies of partition_num, rom_size and rom_checksum "
               "disagree with the plain words";
    if (check_mismatch())
        return "it was built with the keys " + package_check + ", not with the keys " + fingerprint + " (" + source +
               ")";
    return "";
}

// A code that upd_result_name does not know is given as its decimal number, so a failure never
// ends up without a name.
std::string verdict_name(const Verdict &v)
{
    if (v.code == 0)
        return "good";
    const char *name = upd_result_name(v.code);
    return name != nullptr ? name : std::to_string(v.code);
}

// For a wrong package checksum: "UPD_MSG_ROM_CHECKSUM_ERR (package checksum mismatch): " and then
// the detail.
std::string verdict_line(const Verdict &v)
{
    return v.code == 0 ? "good" : verdict_name(v) + " (" + failure_phrase(v.failure) + "): " + v.detail;
}

// The keys come out in the order they are set here, as ordered_json keeps it. A value that is
// unreadable or was not computed is written as null and its key stays, so a reader of the JSON
// finds the same header fields for every package.
nlohmann::ordered_json package_json(const PackageInfo &info, const std::string &path)
{
    using json = nlohmann::ordered_json;
    const RomHeader &h = info.header;
    json out;
    out["file"] = path;
    out["file_size"] = info.file_size;
    json hdr;
    auto put = [&](const char *name, json value, bool readable) { hdr[name] = readable ? value : json(nullptr); };
    // Three levels of trust: words covers the first three words, all covers the plain words that
    // need the complete header, and field_readable covers the fields that scrambling can hide.
    const bool words = info.words_readable, all = info.header_readable;
    put("magic_num", h.magic_num, words);
    put("rom_header_size", h.rom_header_size, words);
    put("rom_header_checksum", h.rom_header_checksum, words);
    hdr["rom_header_checksum_computed"] =
        info.header_checksum_computed ? json(*info.header_checksum_computed) : json(nullptr);
    put("rom_type", h.rom_type, field_readable(info, "rom_type"));
    put("process_type", h.process_type, field_readable(info, "process_type"));
    put("partition_num", h.partition_num, all);
    put("device_id", h.device_id, field_readable(info, "device_id"));
    put("oem_id", h.oem_id, field_readable(info, "oem_id"));
    put("rom_version", package_version_text(h.rom_version), field_readable(info, "rom_version"));
    put("rom_size", h.rom_size, all);
    put("rom_checksum", h.rom_checksum, all);
    hdr["rom_checksum_computed"] = info.rom_checksum_computed ? json(*info.rom_checksum_computed) : json(nullptr);
    put("mid_version", package_version_text(h.mid_version), field_readable(info, "mid_version"));
    put("sw_protect", h.sw_protect, field_readable(info, "sw_protect"));
    put("compat_flags", h.compat_flags, field_readable(info, "compat_flags"));
    put("tail_magic", h.tail_magic, field_readable(info, "tail_magic"));
    put("encrypt_type", h.encrypt_type, field_readable(info, "encrypt_type"));
    // Only byte 0, the rotation. The key check that may follow it is given under "keys" as
    // package_key_check.
    put("scramble_key", h.scramble_key[0], field_readable(info, "scramble_key"));
    hdr["scrambled"] = info.scrambled;
    // A plain header, or a run without keys, proves nothing about the keys: null rather than
    // false.
    hdr["keys_match"] = info.scrambled && info.keys_given ? json(info.keys_match) : json(nullptr);
    hdr["unreadable"] = info.unreadable;
    out["header"] = hdr;

    json parts = json::array();
    for (const PartitionInfo &p : info.partitions) {
        const PartitionHeader &ph = p.header;
        json j;
        j["index"] = p.index;
        j["header_offset"] = p.header_offset;
        j["kind"] = p.kind;
        j["magic_num"] = ph.magic_num;
        j["partition_header_size"] = ph.partition_header_size;
        j["partition_header_checksum"] = ph.partition_header_checksum;
        j["partition_header_checksum_computed"] =
            p.header_checksum_computed ? json(*p.header_checksum_computed) : json(nullptr);
        j["partition_type"] = ph.partition_type;
        j["process_type"] = ph.process_type;
        j["partition_data_type"] = ph.partition_data_type;
        j["partition_id"] = ph.partition_id;
        j["partition_version"] = package_version_text(ph.partition_version);
        j["partition_offset"] = ph.partition_offset;
        j["partition_size"] = ph.partition_size;
        j["partition_checksum"] = ph.partition_checksum;
        // Null when the partition's data runs past the end of the file, as no sum could be made.
        j["partition_checksum_computed"] = p.checksum_computed ? json(*p.checksum_computed) : json(nullptr);
        j["head_encrypted"] = p.head_encrypted;
        parts.push_back(j);
    }
    out["partitions"] = parts;

    // "match" below has three answers: false on a mismatch, true when keys were used and the
    // package offered a test they passed, else null. A plain header without a key check gives null
    // for any keys.
    const KeysReport &k = info.keys;
    json keys;
    keys["fingerprint"] = k.fingerprint.empty() ? json(nullptr) : json(k.fingerprint);
    keys["source"] = k.fingerprint.empty() ? json(nullptr) : json(k.source);
    keys["package_key_check"] = k.package_check.empty() ? json(nullptr) : json(k.package_check);
    // null: nothing in the package can tell.
    keys["match"] = k.mismatch()                                            ? json(false)
                    : !k.fingerprint.empty() && (k.table_checked || !k.package_check.empty()) ? json(true)
                                                                                              : json(nullptr);
    keys["head_keys_confirmed"] = k.head_keys_confirmed();
    keys["detail"] = k.mismatch_text();
    out["keys"] = keys;

    const Verdict &v = info.verdict;
    json verdict;
    verdict["good"] = v.code == 0;
    verdict["code"] = v.code;
    verdict["check"] = verdict_name(v);
    verdict["phrase"] = failure_phrase(v.failure);
    // Index 0 is a real partition, so the test is for a negative value and not for zero.
    verdict["partition"] = v.partition >= 0 ? json(v.partition) : json(nullptr);
    verdict["detail"] = v.detail;
    out["verdict"] = verdict;
    return out;
}

std::string package_text(const PackageInfo &info, const std::string &path)
{
    const RomHeader &h = info.header;
    std::ostringstream o;
    // Pads the name to 27 columns: "rom_size" gets 19 spaces. A longer name still gets one space,
    // so name and value never run together.
    auto row = [&](const std::string &name, const std::string &value) {
        o << "  " << name << std::string(name.size() < 27 ? 27 - name.size() : 1, ' ') << value << "\n";
    };
    // The name is both the label and the key for field_readable. Fields that scrambling never
    // hides use row directly.
    auto field = [&](const char *name, const std::string &value) {
        row(name, field_readable(info, name) ? value : "(unreadable)");
    };
    // Three outcomes: not computed, good, or the computed value beside the stored one, as in
    // "0x00000001 (computed 0x00000002)".
    auto checked = [](uint32_t stored, const std::optional<uint32_t> &computed) {
        std::string s = hex32(stored);
        if (!computed)
            return s + " (not computed: outside the file)";
        return s + (*computed == stored ? " (good)" : " (computed " + hex32(*computed) + ")");
    };

    o << path << ": " << info.file_size << " bytes\n";
    if (info.words_readable) {
        o << "ROM header\n";
        row("magic_num", hex32(h.magic_num) + (h.magic_num == ROM_MAGIC ? " (ROM_MAGIC)" : " (not ROM_MAGIC)"));
        row("rom_header_size", std::to_string(h.rom_header_size) + (info.scrambled ? " (scrambled)" : " (plain)"));
        // In a header that is cut short no sum was tried, so the stored value stands alone instead
        // of being called "not computed".
        row("rom_header_checksum", info.header_readable ? checked(h.rom_header_checksum, info.header_checksum_computed)
                                                        : hex32(h.rom_header_checksum));
    }
    if (info.header_readable) {
        field("rom_type", hex32(h.rom_type));
        field("process_type", std::to_string(h.process_type) + (h.process_type == 1 ? " (forced)" : ""));
        row("partition_num", std::to_string(h.partition_num));
        field("device_id", std::to_string(h.device_id) + (h.device_id == HW_DEVICE_ID ? "" : " (not 562)"));
        field("oem_id", hex32(h.oem_id));
        field("rom_version", package_version_text(h.rom_version));
        field("mid_version", package_version_text(h.mid_version));
        field("sw_protect", hex32(h.sw_protect));
        field("compat_flags", hex32(h.compat_flags) + ((h.compat_flags & 0x20) != 0 ? " (not for CS32F035)" : ""));
        row("rom_size", std::to_string(h.rom_size));
        row("rom_checksum", checked(h.rom_checksum, info.rom_checksum_computed));
        field("tail_magic", hex32(h.tail_magic));
        field("encrypt_type",
              std::to_string(h.encrypt_type) + (h.encrypt_type == 1 ? " (heads AES-128-CBC encrypted)" : " (plain)"));
        field("scramble_key", std::to_string(h.scramble_key[0]));
        if (!info.unreadable.empty()) {
            std::string names;
            for (const auto &n : info.unreadable)
                names += (names.empty() ? "" : ", ") + n;
            // Fields are unreadable for one of two reasons, and keys_given tells which: the keys
            // given did not descramble the header, or there were none.
            o << (info.keys_given ? "  other keys than the package's" : "  no keys given")
              << "; unreadable: " << names << "\n";
        }
    }
    const KeysReport &k = info.keys;
    o << "keys\n";
    // An empty fingerprint stands for a run without keys here.
    row("fingerprint", k.fingerprint.empty() ? "none (--no-keys)" : k.fingerprint + " (" + k.source + ")");
    if (info.header_readable)
        row("package key check", k.package_check.empty() ? "none (not made by rompack build)"
                                 : k.check_mismatch()     ? k.package_check + " (other keys)"
                                 : k.fingerprint.empty()  ? k.package_check
                                                          : k.package_check + " (matches)");
    if (k.mismatch())
        o << "  the keys do not match this package: " << k.mismatch_text() << "\n";
    for (const PartitionInfo &p : info.partitions) {
        const PartitionHeader &ph = p.header;
        o << "partition " << p.index << ": id " << ph.partition_id << ", " << p.kind << ", version "
          << package_version_text(ph.partition_version) << "\n";
        row("header_offset", std::to_string(p.header_offset));
        row("magic_num", hex32(ph.magic_num) + (ph.magic_num == PARTITION_MAGIC ? "" : " (not PARTITION_MAGIC)"));
        row("partition_header_size", std::to_string(ph.partition_header_size));
        row("partition_header_checksum", checked(ph.partition_header_checksum, p.header_checksum_computed));
        row("partition_type", std::to_string(ph.partition_type));
        row("process_type", std::to_string(ph.process_type) + (ph.process_type == 1 ? " (forced)" : ""));
        row("partition_data_type", std::to_string(ph.partition_data_type));
        row("partition_offset", std::to_string(ph.partition_offset));
        row("partition_size", std::to_string(ph.partition_size) + (p.head_encrypted ? " (head encrypted)" : ""));
        row("partition_checksum", checked(ph.partition_checksum, p.checksum_computed));
    }
    // Printed whatever was readable above, so even a file too short for a header ends with its
    // verdict.
    o << "verdict: " << verdict_line(info.verdict) << "\n";
    return o.str();
}
