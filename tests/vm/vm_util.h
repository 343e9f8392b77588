// What the VM tests share: the nandsim geometry, the MTD operation table's
// expected transcript, and small parsers of what the guest programs print.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vmtest {

// A 128 MiB chip of 2 KiB pages and 128 KiB blocks: mtd0 8 blocks, mtd1 64,
// mtd2 256, mtd3 the other 696; bad blocks counted from the chip's start.
inline const char *const kNandsim =
    "modprobe nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,64,256 badblocks=3,20,100,500\n"
    "modprobe mtdblock\n";

// The same chip with more of nandsim's faults (e.g. "weakblocks=13:0").
inline std::string nandsim_with(const std::string &faults)
{
    // The faults go on the same modprobe line as further nandsim parameters, so they must be
    // space-separated name=value words without a line break. The numbers in badblocks, and those
    // in any fault added here, count from the chip's start and not from a partition's: mtd1 begins
    // at chip block 8, so chip block 20 is its block 12, and mtd2 begins at 72, so chip block 100
    // is its block 28. An empty string gives the same chip as kNandsim.
    return "modprobe nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,64,256 badblocks=3,20,100,500 " +
           faults + "\nmodprobe mtdblock\n";
}

// The operation table (mtd_ops) on mtd0: block 3 bad, block 4 worn out for
// erases, the first page of block 6 (page 384) for writes; on the kernel and
// as the simulator's description of the same partition.
inline const char *const kTableArgs = "/dev/mtd0 3 /dev/mtdblock0 4 6";
// In the form nandsim_with() appends. A block holds 128 KiB / 2 KiB = 64 pages, so the first page
// of block 6 is page 6 * 64 = 384. mtd0 starts at the chip's first block, which is why the chip's
// numbers and the partition's are the same here; on another partition its first block would have
// to be added.
inline const char *const kTableFaults = "weakblocks=4:0 weakpages=384:0";
// The same faults in the simulator's terms: the size is 8 blocks of 0x20000 bytes, and write-fail
// names the block (6) where nandsim's weakpages names the page (384). The numbers 3, 4 and 6 also
// stand in kTableArgs and, apart from the bad block, in kTableFaults; they have to change
// together, or the table's program tests other blocks than the ones that fail.
inline const char *const kTableSimulator = "mtd0 size=0x100000 bad=3 erase-fail=4 write-fail=6\n";

// The kernel's answers (Linux 6.1 mtdchar over nandsim: 2 KiB pages, 512-byte
// subpages, 128 KiB blocks, 1 MiB partition, block 3 bad, block 4 and the
// first page of block 6 worn out).
inline const char *const kKernelTranscript = R"(memgetinfo: 0
info: type=4 flags=0x400 erasesize=0x20000 writesize=2048 oobsize=64
isbad first block: 0
isbad bad block: 1
isbad inside bad block: 1
isbad last block: 0
isbad at end: -1 EINVAL
isbad negative: -1 EINVAL
erase block 0: 0
erase block 1: 0
erase bad block: -1 EIO
erase unaligned start: -1 EINVAL
erase half block: -1 EINVAL
erase at end: -1 EINVAL
erase across end: -1 EINVAL
erase no length: 0
erase before bad: 0
write before bad: 2048
erase range into bad: -1 EIO
read before bad: 2048 ff
write page 0: 2048
read page 0: 2048 b1933dc5
write two pages: 4096
read two pages: 4096 6e771bc5
write unaligned offset: -1 EINVAL
write short length: -1 EINVAL
write half page: 1024
write quarter page offset: 512
read erased block 1: 131072 ff
write page 0 again: 2048
read page 0 again: 2048
write into bad block: 2048
seek to end: 1048576
seek past end: -1 EINVAL
seek negative: -1 EINVAL
seek end: 1048576
seek cur back: 1046528
seek end forward: -1 EINVAL
erase last block: 0
write across end: 2048
write at end: -1 ENOSPC
write nothing at end: -1 ENOSPC
read at end: 0 -
read across end: 2048 5e82f9c5
write into failing-erase block: 2048
erase failing block: -1 EIO
read failing block after its erase: 131072 ff
isbad failing block: 0
erase before failing write: 0
write into failing-write block: -1 EIO
position after failed write: 655360
read before failing-write block: 131072 1913fdc5
read failing page: 2048 2dcde3c5
read after failing page: 129024 ff
isbad failing-write block: 0
unknown request: -1 ENOTTY
open block device: 0
block device page 0: 2048
block device block 1: 131072 ff
oobsel: 0 useecc=2 eccbytes=24 eccpos=40-63 oobfree=2+38,64+0
ecclayout: 0 eccbytes=24 eccpos=40-63 oobavail=38 oobfree=2+38,64+0
readoob erased page: 0 len=64 ff*64
readoob written page: 0 len=64 ff*43 3f ff*5 3f ff*5 3f ff*5 3f ff ff
readoob half-written page: 0 len=64 ff*40 3f ff*5 3f ff*17
readoob bad block page 0: 0 len=64 00 ff*39 3f ff*5 3f ff*5 3f ff*5 3f ff*5
readoob bad block page 1: 0 len=64 00 ff*63
readoob bad block page 2: 0 len=64 ff*64
readoob two pages: 0 len=128 ff*43 3f ff*5 3f ff*5 3f ff*5 3f ff*45 3f ff*5 3f ff*5 3f ff*5 3f ff ff
readoob with column: 0 len=8 ff ff ff 3f ff*4
readoob column past spare area: -1 EINVAL
readoob too long: -1 EINVAL
readoob nothing: 0 len=0 -
readoob last page: 0 len=64 ff*43 3f ff*5 3f ff*5 3f ff*5 3f ff ff
readoob at end: -1 EINVAL
readoob failing page: 0 len=64 ff*40 3f ff*5 3f ff*5 3f ff*5 3f ff*5
writeoob free bytes: 0 len=8
readoob after writeoob: 0 len=64 ff ff 85 19 03 20 08 00 00 00 ff*54
write data after writeoob: 2048
readoob after data: 0 len=64 ff ff 85 19 03 20 08 00 00 00 ff*30 3f ff*5 3f ff*5 3f ff*5 3f ff*5
read data after writeoob: 2048 a61795c5
writeoob ecc bytes: 0 len=4
readoob after ecc bytes: 0 len=64 ff*40 0f 00 f0 00 ff*20
writeoob across spare end: -1 EINVAL
writeoob whole spare area: 0 len=64
readoob whole spare area: 0 len=64 3c*64
writeoob two pages: -1 EINVAL
writeoob into bad block: 0 len=8
readoob bad block page 4: 0 len=64 85 19 03 20 08 00 00 00 ff*56
writeoob failing page: -1 EIO
readoob failing page after writeoob: 0 len=64 11 ff*39 3f ff*5 3f ff*5 3f ff*5 3f ff*5
writeoob past end: -1 EINVAL
memwrite data and oob auto: 0
memread data and oob auto: 0 len=2048 data=b55073c5 ooblen=38 oob=85 19 03 20 08 00 00 00 ff*30 ecc=0/0/0
readoob after memwrite: 0 len=64 ff ff 85 19 03 20 08 00 00 00 ff*33 3f ff*5 3f ff*5 3f ff*5 3f ff ff
memwrite oob only auto: 0
readoob after oob-only memwrite: 0 len=64 ff ff 85 19 03 20 08 00 00 00 ff*54
memwrite oob only place: 0
readoob after place memwrite: 0 len=64 01 02 ff*62
memwrite oob auto too long: -1 EINVAL
memwrite raw: -1 EIO
readoob after raw memwrite: 0 len=64 ff*64
memread raw: 0 len=2048 data=ff ooblen=64 oob=ff*64 ecc=0/0/0
memwrite data and oob place: 0
readoob after place data: 0 len=64 5a*40 ff ff ff 3f ff*5 3f ff*5 3f ff*5 3f ff ff
memread two pages place: 0 len=4096 data=4d75dbc5 ooblen=128 oob=ff ff 85 19 03 20 08 00 00 00 ff*33 3f ff*5 3f ff*5 3f ff*5 3f ff*4 85 19 03 20 08 00 00 00 ff*54 ecc=0/0/0
memread oob only: 0 len=0 data=- ooblen=38 oob=85 19 03 20 08 00 00 00 ff*30 ecc=0/0/0
memread across end: -1 EINVAL
memwrite across end: -1 EINVAL
memwrite unaligned: -1 EINVAL
eccstats: 0 corrected=16 failed=0 badblocks=1 bbtblocks=0
seek before filemode: 131072
filemode raw: 0
position after filemode: 0
read raw: 2048 b55073c5
readoob raw: 0 len=64 ff ff 85 19 03 20 08 00 00 00 ff*33 3f ff*5 3f ff*5 3f ff*5 3f ff ff
write raw: -1 EIO
readoob after raw write: 0 len=64 ff*64
filemode otp factory: -1 EOPNOTSUPP
filemode unknown: -1 EINVAL
filemode normal: 0
lock: -1 errno 524
unlock: -1 errno 524
islocked: -1 EOPNOTSUPP
otpselect factory: -1 EOPNOTSUPP
otpselect user: -1 EOPNOTSUPP
otpselect unknown: -1 EINVAL
otpselect off: 0
otp region count: -1 EINVAL
otp region info: -1 EINVAL
otp lock: -1 EINVAL
block 8 pieces write: 32768
block 8 pieces fsync: 0
block 8 pieces close: 0
block 8 pieces on flash: 32768 f22755c5
block bad block fsync write: 4096
block bad block fsync fsync: -1 EIO
block bad block fsync close: 0
block bad block fsync on flash: 4096 ff
block bad block write: 4096
block bad block close: 0
block bad block on flash: 4096 ff
block failing-write block write: 4096
block failing-write block fsync: -1 EIO
block failing-write block close: 0
block failing-write page on flash: 2048 2dcde3c5
block failing-write block rest on flash: 129024 ff
block failing-erase block write: 4096
block failing-erase block fsync: -1 EIO
block failing-erase block close: 0
block failing-erase block on flash: 131072 ff
block cached write: 4096
block cached write through block device: 4096 82324fc5
block cached write on flash: 4096 ff
block cached write close: 0
block cached write on flash after close: 4096 82324fc5
readoob block written page: 0 len=64 ff*40 3f ff*5 3f ff*5 3f ff*5 3f ff*5
eccstats after block writes: 0 corrected=16 failed=0 badblocks=1 bbtblocks=0
markbad failing-write block: -1 EIO
isbad after failed markbad: 1
eccstats after failed markbad: 0 corrected=16 failed=0 badblocks=1 bbtblocks=0
read failing-write block after markbad: 131072 ff
readoob failing-write block page 0: 0 len=64 00 ff*63
readoob failing-write block page 1: 0 len=64 00 ff*63
markbad bad block: 0
eccstats after markbad of a bad block: 0 corrected=16 failed=0 badblocks=2 bbtblocks=0
markbad good block: 0
isbad marked block: 1
eccstats after markbad: 0 corrected=16 failed=0 badblocks=3 bbtblocks=0
read marked block: 131072 ff
readoob marked block page 0: 0 len=64 00 ff*63
readoob marked block page 1: 0 len=64 00 ff*63
readoob marked block page 2: 0 len=64 ff*64
erase marked block: -1 EIO
markbad failing-erase block: 0
eccstats after markbad of a failing-erase block: 0 corrected=16 failed=0 badblocks=4 bbtblocks=0
readoob failing-erase block page 0: 0 len=64 00 ff*63
markbad at end: -1 EINVAL
flip read raw: 0
flip erase: 0
flip write raw: 0
flip write raw: 0
flip write raw: 0
read one flipped bit: 2048 2dcde3c5
memread one flipped bit: -1 EUCLEAN len=2048 data=2dcde3c5 ooblen=0 oob=- ecc=0/1/1
memread one flipped bit raw: 0 len=2048 data=a8415e4d ooblen=0 oob=- ecc=0/0/0
read two flipped bits: 2048 4947690d
memread two flipped bits: -1 EBADMSG len=2048 data=4947690d ooblen=0 oob=- ecc=1/0/0
read a flipped ecc bit: 2048 ba955fc5
read part of a flipped step: 16 a1223e35
read beside a flipped step: 256 ed130dc5
eccstats after flipped bits: 0 corrected=20 failed=2 badblocks=4 bbtblocks=0
)";

// mtd-utils on mtd0 of the table's chip (block 3 bad, block 4 worn for
// erases, the first page of block 6 for writes): the spare area (clean
// markers, dumps with it), marking a worn block bad, the
// block device's cache with and without fsync, what libmtd reads from sysfs
// (ubiformat's headers at the sub-page size), locking and OTP. Each step prints its command, output and exit status; the
// dumps as digests. The same script runs on nandsim and on the simulator
// (coreutils' dd: busybox is static, so the simulator cannot serve it). The
// caller sets DATA to a file of mtd_utils_data().
inline const char *const kMtdUtilsScript = R"SH(D=/dev/mtd0
B=/dev/mtdblock0
step() {
    echo "\$ $*"
    "$@" > /tmp/step.out 2>&1
    s=$?
    tr '\r' '\n' < /tmp/step.out | grep -v '^Name:'
    echo "exit $s"
}
digest() { echo "$1: $(md5sum < "$2" | cut -c1-32)"; }
step mtdinfo -u $D
step flash_erase -j $D 0 0
step nanddump -o -f /tmp/o1 $D
digest "dump with spare area" /tmp/o1
step nandwrite -p $D $DATA
step nanddump -o -f /tmp/o2 $D
digest "dump after nandwrite" /tmp/o2
step nanddump -n -o -f /tmp/n2 $D
digest "raw dump after nandwrite" /tmp/n2
step nandwrite -m -p -s 0xa0000 $D $DATA
step nanddump -o -f /tmp/o3 $D
digest "dump after marking" /tmp/o3
step /usr/bin/dd if=$DATA of=$B bs=4096 count=8 seek=16 conv=fsync status=none
step /usr/bin/dd if=$DATA of=$B bs=4096 count=1 seek=96 conv=fsync status=none
step /usr/bin/dd if=$DATA of=$B bs=4096 count=1 seek=97 status=none
step /usr/bin/dd if=$DATA of=$B bs=4096 count=8 seek=224 status=none
step nanddump -f /tmp/d4 $D
digest "dump after the block device" /tmp/d4
step flash_lock -i $D
step flash_unlock $D
step flash_otp_info -f $D
step flash_otp_info -u $D
step ubiformat -y -q -Q 1 $D
step nanddump -o -f /tmp/u5 $D
digest "dump after ubiformat" /tmp/u5
)SH";

// What kMtdUtilsScript prints when DATA is /tmp/data; another path would change the echoed command
// lines. The steps share one flash, so adding, removing or moving one changes the digests after
// it. The dd offsets pick the blocks: seek=16 is 0x10000 in block 0, seek=96 is 0x60000 in bad
// block 3, where fsync reports the error, seek=97 hits the same block without fsync and exits 0,
// and seek=224 is 0xe0000 in block 7. step() turns each carriage return into a line break, so
// progress output takes several lines here.
inline const char *const kMtdUtilsOutput = R"($ mtdinfo -u /dev/mtd0
mtd0
Type:                           nand
Eraseblock size:                131072 bytes, 128.0 KiB
Amount of eraseblocks:          8 (1048576 bytes, 1024.0 KiB)
Minimum input/output unit size: 2048 bytes
Sub-page size:                  512 bytes
OOB size:                       64 bytes
Character device major/minor:   90:0
Bad blocks are allowed:         true
Device is writable:             true
Default UBI VID header offset:  512
Default UBI data offset:        2048
Default UBI LEB size:           129024 bytes, 126.0 KiB
Maximum UBI volumes count:      128

exit 0
$ flash_erase -j /dev/mtd0 0 0

Erasing 1024 Kibyte @ 0 --  0 % complete libmtd: error!: MEMERASE64 ioctl failed for eraseblock 0 (mtd0)
        error 5 (Input/output error)
flash_erase: error!: /dev/mtd0: MTD Erase entire chip failureTrying one by one each sector.
             error 5 (Input/output error)

Erasing 128 Kibyte @ 0 --  0 % complete flash_erase: 0 : Cleanmarker Updated.

Erasing 128 Kibyte @ 20000 -- 12 % complete flash_erase: 20000 : Cleanmarker Updated.

Erasing 128 Kibyte @ 40000 -- 25 % complete flash_erase: 40000 : Cleanmarker Updated.
flash_erase: Skipping bad block at 00060000

Erasing 128 Kibyte @ 80000 -- 50 % complete libmtd: error!: MEMERASE64 ioctl failed for eraseblock 4 (mtd0)
        error 5 (Input/output error)
flash_erase: error!: /dev/mtd0: MTD Erase failure
             error 5 (Input/output error)

Erasing 128 Kibyte @ a0000 -- 62 % complete flash_erase: a0000 : Cleanmarker Updated.

Erasing 128 Kibyte @ c0000 -- 75 % complete libmtd: error!: MEMWRITE ioctl failed for eraseblock 6 (mtd0)
        error 5 (Input/output error)
flash_erase: error!: /dev/mtd0: MTD writeoob failure
             error 5 (Input/output error)

Erasing 128 Kibyte @ e0000 -- 87 % complete flash_erase: e0000 : Cleanmarker Updated.

Erasing 128 Kibyte @ e0000 -- 100 % complete 
exit 0
$ nanddump -o -f /tmp/o1 /dev/mtd0
ECC failed: 0
ECC corrected: 0
Number of bad blocks: 1
Number of bbt blocks: 0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
dump with spare area: 717e60ee41102dc38bac501c172def03
$ nandwrite -p /dev/mtd0 /tmp/data
Writing data to block 0 at offset 0x0
Writing data to block 1 at offset 0x20000
Writing data to block 2 at offset 0x40000
exit 0
$ nanddump -o -f /tmp/o2 /dev/mtd0
ECC failed: 0
ECC corrected: 0
Number of bad blocks: 1
Number of bbt blocks: 0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
dump after nandwrite: 4c0486d6bcae73a19b0bdf97ec2cfa30
$ nanddump -n -o -f /tmp/n2 /dev/mtd0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
raw dump after nandwrite: 4c0486d6bcae73a19b0bdf97ec2cfa30
$ nandwrite -m -p -s 0xa0000 /dev/mtd0 /tmp/data
libmtd: error!: cannot write 2048 bytes to mtd0 (eraseblock 6, offset 0)
        error 5 (Input/output error)
Erasing failed write from 0x0c0000 to 0x0dffff
Marking block at 000c0000 bad
libmtd: error!: MEMSETBADBLOCK ioctl failed for eraseblock 6 (mtd0)
        error 5 (Input/output error)
nandwrite: error!: /dev/mtd0: MTD Mark bad block failure
           error 5 (Input/output error)
nandwrite: error!: Data was only partially written due to error
           error 5 (Input/output error)
Writing data to block 5 at offset 0xa0000
Writing data to block 6 at offset 0xc0000
exit 255
$ nanddump -o -f /tmp/o3 /dev/mtd0
ECC failed: 0
ECC corrected: 0
Number of bad blocks: 1
Number of bbt blocks: 0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
dump after marking: aec1e3f8a98e4053349c4293840c1e12
$ /usr/bin/dd if=/tmp/data of=/dev/mtdblock0 bs=4096 count=8 seek=16 conv=fsync status=none
exit 0
$ /usr/bin/dd if=/tmp/data of=/dev/mtdblock0 bs=4096 count=1 seek=96 conv=fsync status=none
/usr/bin/dd: fsync failed for '/dev/mtdblock0': Input/output error
exit 1
$ /usr/bin/dd if=/tmp/data of=/dev/mtdblock0 bs=4096 count=1 seek=97 status=none
exit 0
$ /usr/bin/dd if=/tmp/data of=/dev/mtdblock0 bs=4096 count=8 seek=224 status=none
exit 0
$ nanddump -f /tmp/d4 /dev/mtd0
ECC failed: 0
ECC corrected: 0
Number of bad blocks: 1
Number of bbt blocks: 0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
dump after the block device: 9845c35fd9cdf5172bfcecb6c5e45554
$ flash_lock -i /dev/mtd0
flash_lock: error!: could not check lock status device: /dev/mtd0

            error 95 (Operation not supported)
exit 255
$ flash_unlock /dev/mtd0
flash_unlock: error!: could not unlock device: /dev/mtd0

              error 524 (Unknown error 524)
exit 255
$ flash_otp_info -f /dev/mtd0
OTPSELECT: Operation not supported
exit 22
$ flash_otp_info -u /dev/mtd0
OTPSELECT: Operation not supported
exit 22
$ ubiformat -y -q -Q 1 /dev/mtd0
libmtd: error!: MEMERASE64 ioctl failed for eraseblock 4 (mtd0)
        error 5 (Input/output error)
ubiformat: error!: failed to erase eraseblock 4
           error 5 (Input/output error)
exit 0
$ nanddump -o -f /tmp/u5 /dev/mtd0
ECC failed: 0
ECC corrected: 0
Number of bad blocks: 2
Number of bbt blocks: 0
Block size 131072, page size 2048, OOB size 64
Dumping data starting at 0x00000000 and ending at 0x00100000...
exit 0
dump after ubiformat: 5db06c1d32bc0c3109865e98fc479846
)";

// Splits at '\n' only, so a carriage return stays part of its line. A final newline adds no empty
// line: "a\n" and "a" both give one line, "a\n\nb" gives three with an empty one in the middle,
// and "" gives none. A comparison built on this therefore doesn't notice whether the last newline
// is there.
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Line-by-line comparison with what the kernel gave, naming each line that
// differs.
inline void expect_lines(const std::string &got, const char *expected, const char *who)
{
    // Both sides go through the same splitting, so line i of one is set against line i of the
    // other. Nothing is realigned: one extra or lost line shifts all that follow, and the first
    // reported difference is then the one that matters.
    const std::vector<std::string> want = lines(expected);
    const std::vector<std::string> have = lines(got);
    // Runs to the end of the longer list, so output that stops early and output that goes on too
    // long are both reported. Stopping at the shorter one would let a program that died halfway
    // pass.
    for (size_t i = 0; i < want.size() || i < have.size(); ++i) {
        // The placeholder stands in for the side that has run out, which avoids an index past the
        // vector's end and shows in the failure message that the line is absent, not empty.
        const std::string w = i < want.size() ? want[i] : "(nothing)";
        const std::string h = i < have.size() ? have[i] : "(nothing)";
        // EXPECT_EQ doesn't end the test, so one run lists all differing lines; an ASSERT would
        // stop at the first. The number is counted from 1, as an editor shows it, within the
        // expected text or the output.
        EXPECT_EQ(h, w) << who << ", line " << i + 1;
    }
}

// Holds any run of the operation table against the one text taken from the kernel; who only labels
// the failure messages, so a run on the simulator has to give the kernel's answers line for line.
// The chip or partition must have the faults of kTableFaults or kTableSimulator, since the
// transcript has their errors in it.
inline void expect_transcript(const std::string &got, const char *who)
{
    expect_lines(got, kKernelTranscript, who);
}

// "key=value" lines.
inline std::map<std::string, std::string> parse_keys(const std::string &text)
{
    // A key that comes twice keeps its last value, because the assignment below overwrites the
    // earlier one. Callers that use operator[] on the result get "" for a key that was not printed
    // and can't tell it from a key with an empty value; find() or count() can.
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' separates, so a value may hold more of them: "args=a=b" gives the key
        // "args" and the value "a=b". Spaces around the sign are kept in the key and the value.
        size_t eq = line.find('=');
        // Lines without '=' are passed over, so a program may print other messages between its
        // keys. Without the test, substr(0, npos) would make the entire line a key.
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Test data that look random but depend on len and seed alone, so the host can rebuild what a
// guest was given without keeping a copy. A shorter pattern is the start of a longer one with the
// same seed. The bytes repeat only after 16 MiB, so within that length data written to the wrong
// block don't match by chance of a short cycle.
inline std::string pattern(size_t len, unsigned seed)
{
    std::string data(len, '\0');
    unsigned x = seed;
    for (char &c : data) {
        // The multiplication is meant to wrap: unsigned arithmetic is modulo 2^32 here, where a
        // signed int would overflow with undefined behaviour. From seed 5 the first step gives
        // 5517588570, which wraps to 1222621274.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, since the low bits of such a generator repeat after
        // very few steps. For the state 1222621274 the shift gives 0x48df, and the cast keeps 0xdf
        // as the first byte of seed 5.
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// 0x60000 bytes are exactly three erase blocks, which fill blocks 0 to 2 of mtd0 right up to bad
// block 3, as nandwrite's lines in kMtdUtilsOutput show. The digests there are taken over flash
// that holds these bytes, so a new length or seed needs new digests.
inline std::string mtd_utils_data() { return pattern(0x60000, 5); }

// Erase block size of the nandsim chip above: 64 pages of 2 KiB, or 128 KiB. The two functions
// below count in this unit, so they don't fit a chip with other blocks.
constexpr size_t kEraseBlock = 0x20000;

// What a partition of blocks erase blocks with the blocks in bad bad must
// hold after data were flashed (or written by nandwrite -p): the data in
// the good blocks in order, the last one padded with 0xFF, the good blocks
// behind erased, the bad blocks all 0xFF.
inline std::string expected_flash(const std::string &data, size_t blocks,
                                  const std::vector<size_t> &bad)
{
    // Starting from a fully erased image settles three cases at once: the padding of the last
    // block, the good blocks behind the data and the bad blocks need no code of their own, since
    // the loop only writes where data belong.
    std::string flash(blocks * kEraseBlock, '\xff');
    size_t done = 0;
    // b counts blocks of the partition and done counts bytes of data; they advance apart as soon
    // as a bad block is skipped. Data longer than the good blocks can hold are cut off at the
    // partition's end, and empty data leave the image erased.
    for (size_t b = 0; b < blocks && done < data.size(); ++b) {
        // The numbers in bad are relative to the partition, not to the chip as in nandsim's
        // badblocks. Their order doesn't matter, duplicates do no harm, and a number past the
        // partition matches no block.
        bool is_bad = false;
        for (size_t k : bad)
            is_bad = is_bad || k == b;
        // Leaves done as it is, so the next good block receives the data this one would have held.
        // Advancing it here would leave a hole in the data instead of moving them back.
        if (is_bad)
            continue;
        // A full block, or what is left for the last one. With 0x50000 bytes and block 1 bad,
        // blocks 0 and 2 take 0x20000 each and block 3 takes 0x10000, the rest of it staying 0xFF.
        const size_t n = std::min(kEraseBlock, data.size() - done);
        // Replaces n bytes by n bytes, so the image keeps its size and the later blocks stay at b
        // * kEraseBlock.
        flash.replace(b * kEraseBlock, n, data, done, n);
        done += n;
    }
    return flash;
}

// "" when got equals want, else the size or the first block that differs.
inline std::string first_difference(const std::string &got, const std::string &want)
{
    // Has to come before the loop: with equal sizes each offset taken from want is also valid in
    // got, while compare() throws when its start lies past the end of the string.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    // Blocks are numbered from 0 within the image, and only the first one that differs is named,
    // which keeps megabytes of binary data out of a test's message. A last piece shorter than a
    // block is compared too, as compare() cuts its length at the end of both strings.
    for (size_t b = 0; b * kEraseBlock < want.size(); ++b)
        if (got.compare(b * kEraseBlock, kEraseBlock, want, b * kEraseBlock, kEraseBlock) != 0)
            return "block " + std::to_string(b) + " differs";
    return "";
}

}  // namespace vmtest
