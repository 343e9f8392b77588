// Package verification: decides whether a ROM image may be installed on this
// device and which of its partitions are to be written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/rom_format.h"
#include "rompack/rom_globals.h"

// Where an upgrader tool carried by a package is extracted to, and where a
// configuration-modification partition is written.
constexpr const char *UPGRADER_TOOL_FILE = "/tmp/upgrader_tool";
constexpr const char *CONFIG_MODIFY_FILE = "/config/config_modify";
// The program's own version: a tool partition of this version is not extracted.
constexpr const char *ROM_CHECK_OWN_VERSION = "1.10.0.21";

// Verifies the image_len bytes at image (only read) and fills the outputs,
// all owned by the caller: env_table (cleared, then loaded), rom_header (the
// descrambled header copy), partition_headers (room for 14; a copy of each
// header examined, the first partition_num entries cleared first) and
// burn_flags (room for 14; for each partition k examined, 1 = write it,
// 0 = leave it; the first partition_num entries cleared first).
//
// Stages, the first failure ending the check: the ROM header (magic,
// descrambling, tail magic, partition count, header and ROM checksums), on a
// device built with UPGRADER_REQUIRE_SIGNATURE the package signature (a
// trailer signed by one of the built-in package_signing_public_keys; see
// rompack/rom_signature.h), the board (hardware version, microcontroller type, device id), the environment
// table, the partition walk (each header's magic and checksums, then a flash
// partition's MTD entry, address range, block device and burn flag, or a
// special partition handled on the spot), and rom_upgrade_check. Every range
// is checked against image_len before it is read (64-bit arithmetic); one
// that leaves the image fails its check's code after an error line naming
// the field. Failures are logged here, once, at error level.
//
// Special partitions: an upgrader tool (partition_type 1) of another version
// than ROM_CHECK_OWN_VERSION is written to UPGRADER_TOOL_FILE unless that
// path exists (even as a dangling link): created exclusively, never through a
// link, mode 0700, the data written in full (a failed write removes the
// file), and the check ends with 11. A configuration-modification partition
// (type 3) is written to CONFIG_MODIFY_FILE (its first 1024 bytes decrypted
// in a copy when encrypt_type is 1 and it holds 1024 bytes or more), and the
// file is cut to exactly the partition's size. Failures to write these files
// are logged and the walk goes on. With UPGRADER_REQUIRE_SIGNATURE, either
// file is written from a copy of the data whose digest must equal the one
// the signature check took; when it differs (the image changed since), the
// check ends with -78 after an error line, the tool file removed and the
// configuration file left untouched.
//
// Sets encrypt_type (0 until the header is read, then the header's word) and,
// when a tool partition is met, upgrader_tool_version.
//
// Returns 0 (install; write the partitions flagged 1), 11
// (UPD_RET_TOOL_EXTRACTED), -86 (UPD_MSG_ROM_VERSION_SAME: everything passed,
// the ROM version is installed already), -1 (a null argument, or the
// environment dump command failed), or the code of the failing check: -100,
// -99, -98, -97, -79, -78 (UPD_MSG_PACKAGE_SIGNATURE_ERR, only with
// UPGRADER_REQUIRE_SIGNATURE), -87, -72, -95, -88, -93, -92, -91, -90, -89,
// -85, -84, -83.
[[nodiscard]] int rom_pack_check(const uint8_t *image, size_t image_len, EnvTable *env_table,
                                 RomHeader *rom_header, PartitionHeader *partition_headers,
                                 int32_t *burn_flags);

// The ROM stage of rom_pack_check: the hardware must match device_id (-95,
// and -87 when the probe fails); then 0 for a forced ROM (process_type 1) or
// when no RomVersion is installed or it differs from rom_version's text, and
// -86 when they are equal. -1 for a null argument.
[[nodiscard]] int rom_upgrade_check(const RomHeader *rom_header, const EnvTable *env_table);
