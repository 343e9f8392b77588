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

struct Verdict {
    int code = 0;        // 0 = good, else the UPD_MSG_ code of the failing check
    int partition = -1;  // index of the partition the failure belongs to
    std::string detail;  // which field and values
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
};

// keys: null = none (scrambled fields are then unreadable).
PackageInfo inspect_package(const std::vector<uint8_t> &image, const RomKeys *keys);

// "good", or the name of the failing check's code.
std::string verdict_name(const Verdict &v);
// One line: "good" or "UPD_MSG_...: detail".
std::string verdict_line(const Verdict &v);

nlohmann::ordered_json package_json(const PackageInfo &info, const std::string &path);
std::string package_text(const PackageInfo &info, const std::string &path);

// Whether a header field (by name) could be read.
bool field_readable(const PackageInfo &info, const std::string &name);
