// The partition flasher: writes the marked partitions of a verified ROM
// image to their MTD devices /dev/mtdN, one 128 KiB erase block at a time.
//
// Per partition it walks the blocks of the partition's span (from the
// device environment entry "mtdN"): a bad block is skipped, a good one is
// erased and gets the next block of data; the last partial block is padded
// with 0xFF; the good blocks behind the data are erased and left so. Every
// write goes to the device's file position, which a write or a skipped
// block advances by one block, so the data fill the first good blocks in
// order. After each good block the UI is told the progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basicui/basic_ui.h"
#include "rompack/env_table.h"
#include "rompack/rom_format.h"

// The erase block the device must have, and the unit of erasing and writing.
constexpr uint32_t FLASH_BLOCK_SIZE = 0x20000;

// Writes every partition i (0 <= i < count) whose burn_flags[i] is exactly 1,
// in order, from the image of image_len bytes. The heads of partitions of at
// least 1024 bytes are decrypted in place in the image first when
// encrypt_type is 1. Progress starts at 16; each written partition owns an
// equal share of the 84 points up to 100; a successful run ends with a report
// of 100 (the only report when count <= 0 or no flag is set).
// Returns 0 when every marked partition was written; else the first
// failure's code, after its UPD_MSG_ message (later partitions untouched, no
// 100 reported): -91 UPD_MSG_PART_CHECKSUM_ERR when a partition's data reach
// past the image (logged, nothing of it decrypted or written), -1 for a null
// image, table, header array or flag array with count > 0, or any code of
// write_mtd_flash_with_progress.
[[nodiscard]] int burn_partitions(uint8_t *image, size_t image_len, const EnvTable *env_table,
                                  int count, const PartitionHeader *headers,
                                  const int32_t *burn_flags, CBasicUI *ui);

// On a device built with UPGRADER_REQUIRE_SIGNATURE, each partition written
// is read back (read_back_partition) and its SHA-256 compared with the digest
// that the package's signature check took of the same bytes
// (signature_partition_digest in rompack/rom_signature.h); no digest, or
// another one, fails the run with -81 UPD_MSG_FLASH_WRITE_ERR after the line
// "mtd%u: the data read back differ from the verified package" (or "... no
// verified digest ..."), later partitions untouched.

// Writes one partition: header->partition_size bytes at data (of which
// data_len are available) to /dev/mtd<partition_id>, over the span of the
// environment entry "mtd<partition_id>". *progress is read on entry (p0) and
// set to p0 + 2 * share on success, share = 84 / (2 * partitions_to_write);
// after each good block base + j * share / part_blocks is reported, base =
// p0 + share, j the good blocks so far.
// Returns 0 on success, or (with *progress unchanged):
//   -1   header, data, env_table, progress or ui null, or partitions_to_write
//        below 1 (nothing logged or opened)
//   -91  UPD_MSG_PART_CHECKSUM_ERR: partition_size is larger than data_len
//   -85  UPD_MSG_MTD_ENV_LOSED: no entry "mtdN" ("%s isnot exist!")
//   -83  UPD_MSG_MTD_OPEN_ERR: /dev/mtdN cannot be opened for reading and
//        writing ("%s open failed!")
//   -82  UPD_MSG_FLASH_ERASE_ERR: a good block could not be erased (the
//        geometry query failed, the device's erase size is not
//        FLASH_BLOCK_SIZE, or MEMERASE failed), or the position could not be
//        moved past a bad block; the block is not written
//   -81  UPD_MSG_FLASH_WRITE_ERR: a write failed or stored fewer bytes than
//        asked, or the data need more good blocks than the span has
// Nothing is written after a failing block; blocks written before stay.
[[nodiscard]] int write_mtd_flash_with_progress(const PartitionHeader *header, const uint8_t *data,
                                                size_t data_len, const EnvTable *env_table,
                                                int *progress, int partitions_to_write,
                                                CBasicUI *ui);

// The SHA-256 of the header->partition_size bytes that the writer stored for
// the partition: read from /dev/mtd<partition_id> block after block over the
// span of "mtd<partition_id>", skipping bad blocks as the writer does.
// Returns 0 and writes digest (32 bytes); else, with nothing written:
//   -1   header, env_table or digest null
//   -85  UPD_MSG_MTD_ENV_LOSED: no entry "mtdN" ("%s isnot exist!")
//   -83  UPD_MSG_MTD_OPEN_ERR: /dev/mtdN cannot be opened ("%s open failed!")
//   -81  UPD_MSG_FLASH_WRITE_ERR: a read failed or came short, or the span
//        has fewer good blocks than the data need (each logged)
[[nodiscard]] int read_back_partition(const PartitionHeader *header, const EnvTable *env_table,
                                      uint8_t *digest);

// The bad-block query of the block at offset of the MTD device fd. Returns 1
// for a bad block ("MEMGETBADBLOCK found a bad block" logged), 0 for a good
// one, -1 when the query fails (its errno logged); the caller skips the
// block unless 0 comes back.
[[nodiscard]] int check_bad_block(int fd, uint64_t offset);

// Erases the block at offset of the MTD device fd with the erase size that
// MEMGETINFO reports. Returns 0 when erased; -1 without erasing when
// MEMGETINFO fails or the erase size is not FLASH_BLOCK_SIZE (each logged;
// errno EINVAL for the second); else MEMERASE's non-zero result ("Adding
// [non_region_erase-1302] nRet=%d" logged).
[[nodiscard]] int non_region_erase(int fd, uint32_t offset);
