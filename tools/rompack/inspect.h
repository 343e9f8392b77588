// Structure and checksum analysis of a package file, for rompack info,
// verify and extract. Never fails: whatever cannot be read is reported as
// such, and the verdict names the first failing check in the order the
// device's verification runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"

// A version as its text ("1.10.0.21"), "?" when it cannot be written.
std::string package_version_text(const uint32_t *v);

// What a partition header is: "flash" (ids up to 13), "invalid" (14..254),
// "upgrader_tool", "config_modify" or "ignored" (special partitions).
std::string partition_kind(const PartitionHeader &h);

// The kinds of failure that rompack verify and extract tell apart (each has
// an exit status of its own). A field that reaches past the end of the file
// is CutShort, whichever check needed it.
enum class Failure {
    None,
    NotAPackage,              // UPD_MSG_ARG_ADDR_ERR
    CutShort,                 // any check: a header or the data runs past the end of the file
    HeaderSize,               // UPD_MSG_ROM_HEADER_CHECKSUM_ERR: rom_header_size above 164
    TailMagic,                // UPD_MSG_ROM_HEADER_RROM_ERR
    PartitionCount,           // UPD_MSG_PART_NUM_ERR
    HeaderChecksum,           // UPD_MSG_ROM_HEADER_CHECKSUM_ERR
    RomChecksum,              // UPD_MSG_ROM_CHECKSUM_ERR
    PartitionMagic,           // UPD_MSG_PART_HEADER_RPAT_ERR
    PartitionHeaderChecksum,  // UPD_MSG_PART_HEADER_CHECKSUM_ERR
    PartitionChecksum,        // UPD_MSG_PART_CHECKSUM_ERR
    PartitionId,              // UPD_MSG_PARTITION_ID_ERROR
    PartitionType,            // UPD_MSG_PARTITION_TYPE_ERROR
};

// A plain phrase for a failure ("not a ROM package"); "good" for None.
const char *failure_phrase(Failure failure);

struct Verdict {
    int code = 0;        // 0 = good, else the UPD_MSG_ code of the failing check
    Failure failure = Failure::None;
    int partition = -1;  // index of the partition the failure belongs to
    std::string detail;  // which field and values
};

// Whether the keys in use are the package's. inspect_package fills
// table_mismatch and package_check; the caller, which knows the keys'
// fingerprint and where they came from, fills the rest.
struct KeysReport {
    std::string fingerprint;    // of the keys in use; "" = no keys
    std::string source;         // "built-in keys" or the key file
    std::string package_check;  // the fingerprint stored by rompack build; "" = none
    bool table_mismatch = false;  // scrambled header whose descrambled copies disagree
    bool table_checked = false;   // the header is scrambled and keys were given

    bool check_mismatch() const
    {
        return !fingerprint.empty() && !package_check.empty() && package_check != fingerprint;
    }
    bool mismatch() const { return table_mismatch || check_mismatch(); }
    // Whether the partition key and IV are known to be the package's.
    bool head_keys_confirmed() const { return !fingerprint.empty() && !package_check.empty() && !mismatch(); }
    // "" when the keys match (or none were given), else what disagrees.
    std::string mismatch_text() const;
};

struct PartitionInfo {
    size_t index = 0;
    uint64_t header_offset = 0;
    PartitionHeader header{};  // valid: the 56 bytes lie in the file
    std::optional<uint32_t> header_checksum_computed;
    std::optional<uint32_t> checksum_computed;  // set: the data lies in the file
    bool head_encrypted = false;
    std::string kind;  // flash, upgrader_tool, config_modify, ignored, invalid
};

struct PackageInfo {
    size_t file_size = 0;
    bool words_readable = false;  // the first three words lie in the file
    bool header_readable = false; // the whole ROM header lies in the file, size <= 164
    RomHeader header{};           // descrambled when keys were given and size >= 128
    bool scrambled = false;
    bool keys_given = false;
    bool keys_match = false;       // the descrambled copies of the plain words agree
    std::vector<std::string> unreadable;  // header fields that could not be read
    std::optional<uint32_t> header_checksum_computed;
    std::optional<uint32_t> rom_checksum_computed;
    std::vector<PartitionInfo> partitions;
    Verdict verdict;
    KeysReport keys;
};

// keys: null = none (scrambled fields are then unreadable).
PackageInfo inspect_package(const std::vector<uint8_t> &image, const RomKeys *keys);
// The same, of the len bytes at image (a mapped file, say).
PackageInfo inspect_package(const uint8_t *image, size_t len, const RomKeys *keys);

// "good", or the name of the failing check's code.
std::string verdict_name(const Verdict &v);
// One line: "good" or "UPD_MSG_... (phrase): detail".
std::string verdict_line(const Verdict &v);

nlohmann::ordered_json package_json(const PackageInfo &info, const std::string &path);
std::string package_text(const PackageInfo &info, const std::string &path);

// Whether a header field (by name) could be read.
bool field_readable(const PackageInfo &info, const std::string &name);
