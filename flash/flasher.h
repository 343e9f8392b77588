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
#include "rompack/package_view.h"
#include "rompack/rom_format.h"

// The erase block the device must have, and the unit of erasing and writing.
constexpr uint32_t FLASH_BLOCK_SIZE = 0x20000;

// Writes every partition i of the verified view (i below partition_num and
// below the headers it copied) whose burn_flags[i] is exactly 1, in order.
// The flasher never writes from the image: each block of data is copied into
// one private block buffer, checked against the tag that the verification
// recorded for it (rompack/package_view.h), its head decrypted there (the
// first 1024 bytes of a partition of at least 1024 bytes when the view's
// encrypt_type is 1; the image is never changed), padded with 0xFF when
// short, and only then erased and written. A block that differs from the
// verified one stops the run before its flash block is erased, with
// "mtdN: block J of partition K (image offset 0x..) differs from the
// verified package, not written" and -81. On a device that requires
// signatures (view->signature_verified) each written block is read back
// right after the write and compared with the buffer ("... read back at 0x..
// differs from the data written", -81).
// Progress starts at 16; each written partition owns an equal share of the
// 84 points up to 100; a successful run ends with a report of 100 (the only
// report when no flag is set).
// Returns 0 when every marked partition was written; else the first
// failure's code, after its UPD_MSG_ message (later partitions untouched, no
// 100 reported): -91 UPD_MSG_PART_CHECKSUM_ERR when a partition's data reach
// past the image (logged, nothing of it written), -1 for a null view or ui,
// or image or table null with partitions, or any code of
// write_mtd_flash_with_progress.
[[nodiscard]] int burn_partitions(const uint8_t *image, size_t image_len, const EnvTable *env_table,
                                  const PackageView *view, CBasicUI *ui);

// Writes partition index of the view: its partition_size bytes of data, from
// the image of image_len bytes through the block buffer as above, to
// /dev/mtd<partition_id>, over the span of the environment entry
// "mtd<partition_id>". *progress is read on entry (p0) and set to
// p0 + 2 * share on success, share = 84 / (2 * partitions_to_write); after
// each good block base + j * share / part_blocks is reported, base =
// p0 + share, j the good blocks so far.
// Returns 0 on success, or (with *progress unchanged):
//   -1   view, image, env_table, progress or ui null, index not a copied
//        header, or partitions_to_write below 1 (nothing logged or opened)
//   -91  UPD_MSG_PART_CHECKSUM_ERR: the data reach past the image
//   -85  UPD_MSG_MTD_ENV_LOSED: no entry "mtdN" ("%s isnot exist!")
//   -83  UPD_MSG_MTD_OPEN_ERR: /dev/mtdN cannot be opened for reading and
//        writing ("%s open failed!")
//   -82  UPD_MSG_FLASH_ERASE_ERR: a good block could not be erased (the
//        geometry query failed, the device's erase size is not
//        FLASH_BLOCK_SIZE, or MEMERASE failed), or the position could not be
//        moved past a bad block; the block is not written
//   -81  UPD_MSG_FLASH_WRITE_ERR: a block differs from the verified one or
//        cannot be read (the package file was cut short: "... cannot be read:
//        the package was cut short, not written"; it is not erased), a
//        write failed or stored fewer bytes than asked, a block read back
//        differs, or the data need more good blocks than the span has
// Nothing is written after a failing block; blocks written before stay.
[[nodiscard]] int write_mtd_flash_with_progress(const PackageView *view, int index,
                                                const uint8_t *image, size_t image_len,
                                                const EnvTable *env_table, int *progress,
                                                int partitions_to_write, CBasicUI *ui);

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
