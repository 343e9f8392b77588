// Package verification: decides whether a ROM image may be installed on this
// device and which of its partitions are to be written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/package_view.h"
#include "rompack/rom_format.h"
#include "rompack/rom_globals.h"

// Where an upgrader tool carried by a package is extracted to, and where a
// configuration-modification partition is written.
constexpr const char *UPGRADER_TOOL_FILE = "/tmp/upgrader_tool";
constexpr const char *CONFIG_MODIFY_FILE = "/config/config_modify";
// The program's own version: a tool partition of this version is not extracted.
constexpr const char *ROM_CHECK_OWN_VERSION = "1.10.0.21";
constexpr uint32_t ROM_CHECK_OWN_VERSION_WORDS[VERSION_WORDS] = {1, 10, 0, 21};

// Verifies the image_len bytes at image (only read, and only by the one
// pass of rompack/package_view.h) and fills view (released first: a view
// is zero before its first check) and env_table (cleared, then loaded), both
// owned by the caller: the descrambled ROM header copy, the partition header
// copies, the sums and block tags, the burn plan (burn_flags: for each
// partition k examined 1 = write it, 0 = leave it; the first partition_num
// entries cleared first), and an extracted tool. Everything after the check
// takes the package's facts from the view, never from the image.
//
// Stages, the first failure ending the check: the ROM header (magic,
// descrambling, tail magic, partition count, header checksum: all from a
// private copy of the header's bytes), the pass (the partition headers
// copied, then every byte that they, the checksums or the partitions' data
// cover copied once into a private piece buffer, and from there the header
// bytes compared with their copies, the XOR-32 sums, the block tags and, on a
// device built with UPGRADER_REQUIRE_SIGNATURE, the package signature (a
// trailer signed by one of the built-in package_signing_public_keys; see
// rompack/rom_signature.h), the ROM checksum, the signature, the board
// (hardware version, microcontroller type, device id), the environment
// table, with UPGRADER_REQUIRE_SIGNATURE the rollback check (a ROM version
// older than the installed RomVersion, compared word by word, fails with
// -77 before the walk writes anything; an installed text that is no version
// of four numbers is not compared), the partition walk (each header's magic and checksums, then a flash
// partition's MTD entry, address range, block device and burn flag, or a
// special partition handled on the spot), and rom_upgrade_check. Every range
// is checked against image_len before it is read (64-bit arithmetic); one
// that leaves the image fails its check's code after an error line naming
// the field. Failures are logged here, once, at error level. A header byte
// that differs in the pass from its copy (the image changed while it was
// checked) fails with -97 after "the package changed while it was checked".
// An image that ends under a copy out of it (a package file cut short while
// it was mapped) fails with -97 after "the package was cut short while it was
// checked: it ends before byte 0x<offset> of 0x<image_len>" (or, in a special
// partition's copy, "<file>: the package was cut short while it was checked,
// not written").
//
// Special partitions are written from a private copy whose every block has
// the tag the pass recorded; when one differs (the image changed since), the
// check ends after "<file>: the data differ from the verified package" with
// -91 (-78 with UPGRADER_REQUIRE_SIGNATURE), no tool file made and the
// configuration file untouched. An upgrader tool (partition_type 1) of
// another version than ROM_CHECK_OWN_VERSION is extracted unless
// UPGRADER_TOOL_FILE exists (even as a dangling link): its verified bytes
// into a sealed memory file (tool_memfd_create), which view keeps with the
// tool's version (the handover starts nothing else), and into
// UPGRADER_TOOL_FILE for whatever else reads it (tool_file_create); the
// check then ends with 11. When either cannot be made, nothing is kept and
// the walk goes on. With UPGRADER_REQUIRE_SIGNATURE a tool older than
// ROM_CHECK_OWN_VERSION is not extracted (an error line; the walk goes on).
// A configuration-modification partition (type 3) is written to
// CONFIG_MODIFY_FILE (its first 1024 bytes decrypted in the copy when
// encrypt_type is 1 and it holds 1024 bytes or more): "shellcmd:" lines for
// the touch and the chmod 777 of the file are logged, and both are done on
// the file as opened here, never through a link (shell/trusted_paths.h,
// open_root_file_for_writing); the file is cut to exactly the partition's
// size. Failures to write these files are logged and the walk goes on.
//
// Sets encrypt_type (0 until the header is read, then the header's word) and,
// when a tool partition is met, upgrader_tool_version.
//
// Returns 0 (install; write the partitions flagged 1), 11
// (UPD_RET_TOOL_EXTRACTED), -86 (UPD_MSG_ROM_VERSION_SAME: everything passed,
// the ROM version is installed already), -1 (a null argument, or the
// environment dump command failed), or the code of the failing check: -100,
// -99, -98, -97, -79, -78 (UPD_MSG_PACKAGE_SIGNATURE_ERR, only with
// UPGRADER_REQUIRE_SIGNATURE), -77 (UPD_MSG_ROM_VERSION_OLDER, only with
// UPGRADER_REQUIRE_SIGNATURE), -87, -72, -95, -88, -93, -92, -91, -90, -89,
// -85, -84, -83.
[[nodiscard]] int rom_pack_check(const uint8_t *image, size_t image_len, EnvTable *env_table,
                                 PackageView *view);

// After rom_pack_check returned 11 and the tool was not started: the walk
// goes on with the partition headers after the tool partition as though
// that partition had been skipped (a further tool partition is skipped),
// then rom_upgrade_check. view and env_table as rom_pack_check left them.
// Returns 0 (install; write the partitions flagged 1), -86, the code of the
// failing check (as rom_pack_check), or -1 for a null argument or a view
// in which no walk stopped at an extracted tool.
[[nodiscard]] int rom_pack_check_rest(const uint8_t *image, size_t image_len,
                                      const EnvTable *env_table, PackageView *view);

// The same check for callers that flash nothing (tools, tests): the view
// kept in this module, its ROM header copy, header copies and burn flags
// given out as the walk leaves them (rom_header always; partition_headers
// and burn_flags only once the walk began).
[[nodiscard]] int rom_pack_check(const uint8_t *image, size_t image_len, EnvTable *env_table,
                                 RomHeader *rom_header, PartitionHeader *partition_headers,
                                 int32_t *burn_flags);

// Creates UPGRADER_TOOL_FILE exclusively (never through a link, mode 0700)
// with the size bytes at data, as rom_pack_check extracts a tool. Returns a
// read-only descriptor (close-on-exec) of the very file created, taken once
// no descriptor of it is open for writing (a program cannot be started
// while one is); -2 when the path exists already (nothing logged); -1 after
// an error line otherwise (a file made here removed again).
[[nodiscard]] int tool_file_create(const uint8_t *data, size_t size);

// Makes a memory file holding the size bytes at data, sealed against
// writing, growing, shrinking and further seals, as rom_pack_check keeps an
// extracted tool: what it holds can never change. Returns its descriptor
// (close-on-exec, executable), or -1 after an error line ("/tmp/upgrader_tool
// cannot be kept in memory: <error>").
[[nodiscard]] int tool_memfd_create(const uint8_t *data, size_t size);

// Whether this build's verification requires package signatures
// (UPGRADER_REQUIRE_SIGNATURE): the run asks it of what it checks before the
// verification.
[[nodiscard]] bool rom_check_requires_signature();

// The ROM stage of rom_pack_check: the hardware must match device_id (-95,
// and -87 when the probe fails); then 0 for a forced ROM (process_type 1) or
// when no RomVersion is installed or it differs from rom_version's text, and
// -86 when they are equal. -1 for a null argument.
[[nodiscard]] int rom_upgrade_check(const RomHeader *rom_header, const EnvTable *env_table);
