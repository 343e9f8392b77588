#include "rompack/rom_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ini.h"
#include "aes/aes128.h"
#include "log/log.h"
#include "rompack/board_probe.h"
#include "rompack/image_copy.h"
#include "rompack/result_codes.h"
#include "keys/rom_keys.h"
#include "rompack/package_view.h"
#include "rompack/rom_structure.h"
#include "shell/trusted_paths.h"
#if UPGRADER_REQUIRE_SIGNATURE
#include "rompack/rom_signature.h"
#include "rompack/rom_signing_keys.h"
#endif

namespace
{

// The shell commands that create the configuration-modification file and
// open it to all, as the log shows them. The program does both itself on
// the file it opened: touch and chmod would follow a link put at the path.
constexpr const char *CONFIG_TOUCH_COMMAND = "/tmp/bin/touch /config/config_modify";
constexpr const char *CONFIG_CHMOD_COMMAND = "/tmp/bin/chmod 777 /config/config_modify";
constexpr mode_t CONFIG_MODIFY_MODE = 0777;
// The memory file the tool runs from, as /proc shows it.
constexpr const char *TOOL_MEMFD_NAME = "upgrader_tool";
#ifndef MFD_EXEC
constexpr unsigned int MFD_EXEC = 0x10U;  // kernels from 6.3: the memory file may be executed
#endif
constexpr unsigned int TOOL_SEALS = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
constexpr const char *VERSION_SECTION = "Version";
constexpr int ENV_KEY_SIZE = 64;
constexpr int INSTALLED_VERSION_SIZE = 100;
constexpr const char *MTDBLOCK_FORMAT = "/dev/mtdblock%d";
constexpr int MTDBLOCK_PATH_SIZE = 32;
constexpr uint32_t PROCESS_TYPE_FORCED = 1;
// compat_flags bit: the package must not be installed on a CS32F035 board.
constexpr uint32_t COMPAT_NOT_CS32F035 = 0x20;

// The address of an image byte as the debug lines print it (32 bits).
unsigned int address_of(const uint8_t *image, uint64_t offset)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(image) + offset);
}

// Logs a failure: the line naming the field when a range left the image,
// then the code's message. Returns the code.
int reject(const RomFault &fault)
{
    if (fault.range)
        log_error("%s\n", fault.text);
    print_upd_msg(fault.code);
    return fault.code;
}

// Writes all length bytes, resuming after short writes and interruptions.
bool write_all(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void log_rom_header(const RomHeader &h)
{
    char rom_version[VERSION_TEXT_SIZE];
    char mid_version[VERSION_TEXT_SIZE];
    (void)version_to_text(h.rom_version, rom_version, sizeof(rom_version));  // always fits
    (void)version_to_text(h.mid_version, mid_version, sizeof(mid_version));
    log_debug("\nmagic_num: %x\n", h.magic_num);
    log_debug("rom_header_size: %x\n", h.rom_header_size);
    log_debug("rom_header_checksum: %x\n", h.rom_header_checksum);
    log_debug("rom_type: %x\n", h.rom_type);
    log_debug("process_type: %x\n", h.process_type);
    log_debug("partition_num: %x\n", h.partition_num);
    log_debug("device_id: %x\n", h.device_id);
    log_debug("oem_id: %x\n", h.oem_id);
    log_debug("rom_version: %s\n", rom_version);
    log_debug("mid_version: %s\n", mid_version);
    log_debug("sw_protect: %x\n", h.sw_protect);
    log_debug("rom_size: %x\n", h.rom_size);
    log_debug("rom_checksum: %x\n\n", h.rom_checksum);
    log_debug("encrypt_type: 0x%x\n\n", h.encrypt_type);
}

void log_partition_header(const PartitionHeader &p)
{
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(p.partition_version, version, sizeof(version));  // always fits
    log_debug("\nmagic_num: %x\n", p.magic_num);
    log_debug("partition_header_size: %x\n", p.partition_header_size);
    log_debug("partition_header_checksum: %x\n", p.partition_header_checksum);
    log_debug("partition_type: %x\n", p.partition_type);
    log_debug("process_type: %x\n", p.process_type);
    log_debug("partition_data_type: %x\n", p.partition_data_type);
    log_debug("partition_id: %x\n", p.partition_id);
    log_debug("partition_version: %s\n", version);
    log_debug("partition_size: %x\n", p.partition_size);
    log_debug("partition_checksum: %x\n", p.partition_checksum);
    log_debug("partition_offset: %x\n\n\n", p.partition_offset);
}

// The package file was cut short while it was mapped: the bytes from
// view.cut_at on are gone. Returns -97 after its line.
int report_cut_short(const PackageView &view, size_t image_len)
{
    log_error("the package was cut short while it was checked: it ends before byte 0x%" PRIx64
              " of 0x%zx\n",
              view.cut_at, image_len);
    print_upd_msg(UPD_MSG_ROM_CHECKSUM_ERR);
    return UPD_MSG_ROM_CHECKSUM_ERR;
}

// Header stage and the pass. Fills view (the header copies, the sums, the
// tags; with UPGRADER_REQUIRE_SIGNATURE the signature's verdict, given after
// the ROM checksum's) and encrypt_type.
int check_header(const uint8_t *image, size_t image_len, EnvTable *env_table, PackageView *view)
{
    // Every ROM header field comes from this private copy. The checks below
    // are told image_len for their range tests and texts, and read no more
    // than the first PACKAGE_HEADER_BYTES_MAX bytes, which the copy holds
    // (or all of a shorter image).
    uint8_t *copy = view->header_bytes;
    if (image_copy(copy, image,
                   image_len < PACKAGE_HEADER_BYTES_MAX ? image_len : PACKAGE_HEADER_BYTES_MAX) != 0) {
        view->cut_short = true;
        return report_cut_short(*view, image_len);
    }
    RomFault fault;
    if (image_len >= 4)
        log_debug("rom--------:0x%x\n", le32_load(copy));
    if (rom_check_magic(copy, image_len, &fault) != 0)
        return reject(fault);
    encrypt_type = 0;
    memset(env_table, 0, sizeof(*env_table));
    memset(&view->rom_header, 0, sizeof(view->rom_header));
    if (rom_check_header_bytes(copy, image_len, &fault) != 0)
        return reject(fault);
    (void)rom_header_read(copy, image_len, &view->rom_header);  // the header lies in the copy
    const RomHeader &h = view->rom_header;
    view->header_bytes_len = static_cast<size_t>(rom_header_bytes_needed(h.rom_header_size));
    if (h.rom_header_size <= ROM_HEADER_SIZE_PLAIN_MAX)
        log_warning("ignore aes decrypt, invalid rom header size %d.\n",
                    static_cast<int>(h.rom_header_size));
    log_rom_header(h);
    encrypt_type = static_cast<int>(h.encrypt_type);

    if (rom_check_tail_magic(h, &fault) != 0 || rom_check_partition_num(h, &fault) != 0)
        return reject(fault);
    log_debug("\npaddr:%x pdat:%x\n", address_of(image, 0), address_of(image, 0));
    log_debug("len:%x\n", h.rom_header_size / 4 + 1);
    uint32_t computed = 0;
    if (rom_check_header_checksum(copy, image_len, h, &computed, &fault) != 0)
        return reject(fault);

    // The one pass over the image: everything later comes from the view.
    package_view_copy_headers(view, image, image_len);
#if UPGRADER_REQUIRE_SIGNATURE
    const SignatureStatus signature = rom_signature_pass(
        image, image_len, PACKAGE_SIGNING_PUBLIC_KEYS, PACKAGE_SIGNING_KEY_COUNT, view);
    if (view->cut_short)
        return report_cut_short(*view, image_len);
    if (!view->tagged)
        return rom_signature_report(SignatureStatus::Failed, *view);
#else
    const int pass = package_view_pass(view, image, image_len, nullptr);
    if (view->cut_short)
        return report_cut_short(*view, image_len);
    if (pass != 0) {
        log_error("the package cannot be checked: no memory for its block tags\n");
        print_upd_msg(UPD_MSG_ROM_CHECKSUM_ERR);
        return UPD_MSG_ROM_CHECKSUM_ERR;
    }
#endif
    if (view->changed) {
        log_error("the package changed while it was checked (byte 0x%" PRIx64 ")\n",
                  view->changed_at);
        print_upd_msg(UPD_MSG_ROM_CHECKSUM_ERR);
        return UPD_MSG_ROM_CHECKSUM_ERR;
    }

    const uint64_t first = rom_first_partition_header(h);
    const uint32_t words = h.rom_size / 4;
    log_debug("\npdat:%x len:%x\n", address_of(image, first), words);
    log_debug("last dat:%x %x\n", view->rom_last_words[0], view->rom_last_words[1]);
    if (rom_judge_rom_checksum(h, image_len, view->rom_sum_in_image, view->rom_sum, &fault) != 0)
        return reject(fault);
#if UPGRADER_REQUIRE_SIGNATURE
    // Only a package signed by a built-in key reaches the board and beyond.
    return rom_signature_report(signature, *view);
#else
    return 0;
#endif
}

// Board stage.
int check_board(const RomHeader &h)
{
    int hw[HW_VERSION_WORDS] = {};
    if (read_hw_version(hw) < 0) {
        print_upd_msg(UPD_MSG_READ_HWVERSION_FAILED);
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    log_error("pcbVersion:%d", hw[3] & 0xF);

    int mcu_type = MCU_TYPE_UNKNOWN;
    (void)read_mcu_type(&mcu_type);  // a missing file leaves type 0: no restriction
    log_error("mcu_type:%d", mcu_type);
    if (mcu_type == MCU_TYPE_UNIDENTIFIED) {
        log_error("unknow mcu_type, allow upgrader!!!");
    } else if (mcu_type == MCU_TYPE_CS32F035) {
        if ((h.compat_flags & COMPAT_NOT_CS32F035) != 0) {
            log_error("no support CS32F035!!!");
            print_upd_msg(UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE);
            return UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE;
        }
    } else if (mcu_type != MCU_TYPE_UNKNOWN) {
        log_error("mcu_type:%d does not support allow upgrader!!!", mcu_type);
    }

    if (h.device_id != HW_DEVICE_ID) {
        // This first test logs its own line in place of the code's message.
        log_error("hd_version:%x prom_header->device_id:%x\n", HW_DEVICE_ID, h.device_id);
        return UPD_MSG_MACHINE_ID_ERR;
    }
    return 0;
}

// The installed version of flash partition n, from the table or else from
// the version file. Returns whether one is known.
bool installed_version(const EnvTable *env_table, uint32_t n, char *out)
{
    char key[ENV_KEY_SIZE];
    (void)snprintf(key, sizeof(key), "Mtd%uVersion", n);  // fits: at most 12 characters
    int index = 0;
    if (env_lookup(env_table, key, &index) == 0) {
        const EnvEntry &e = env_table->entry[index];
        log_info("%s name:%s value:%s\n", key, e.name, e.value);
        memcpy(out, e.value, ENV_VALUE_SIZE);
        out[INSTALLED_VERSION_SIZE - 1] = '\0';
        return true;
    }
    log_info("%s env isnot exist!\n", key);
    log_info("try read %s from %s\n", key, ENV_VERSION_FILE);
    if (ini_get_value(VERSION_SECTION, key, out, INSTALLED_VERSION_SIZE, nullptr,
                      ENV_VERSION_FILE) == 1) {
        log_info("%s name:%s value:%s\n", key, key, out);
        return true;
    }
    log_info("%s isnot exist!\n", key);
    return false;
}

// Flash-partition steps for partition header p. Sets *flag on success.
int check_flash_partition(const RomHeader &h, const EnvTable *env_table, const PartitionHeader &p,
                          int index, int32_t *flag)
{
    RomFault fault;
    if (rom_check_partition_kind(p, index, &fault) != 0)
        return reject(fault);
    const uint32_t n = p.partition_id;

    char name[ENV_NAME_SIZE];
    (void)snprintf(name, sizeof(name), "mtd%u", n);  // fits: at most "mtd13"
    int at = 0;
    if (env_lookup(env_table, name, &at) != 0) {
        log_error("%s isnot exist!\n", name);
        print_upd_msg(UPD_MSG_MTD_ENV_LOSED);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    const EnvEntry &mtd = env_table->entry[at];
    log_info("%s start_addr:%x end_addr:%x\n", name, mtd.start_addr, mtd.end_addr);
    if (mtd.start_addr >= mtd.end_addr || mtd.end_addr - mtd.start_addr < p.partition_size) {
        print_upd_msg(UPD_MSG_MTD_ADDR_ERR);
        return UPD_MSG_MTD_ADDR_ERR;
    }

    char block[MTDBLOCK_PATH_SIZE];
    (void)snprintf(block, sizeof(block), MTDBLOCK_FORMAT, static_cast<int>(n));
    const int fd = open(block, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("%s open failed!\n", block);
        print_upd_msg(UPD_MSG_MTD_OPEN_ERR);
        return UPD_MSG_MTD_OPEN_ERR;
    }
    (void)close(fd);  // only a presence test

    if (h.process_type == PROCESS_TYPE_FORCED) {
        log_info("rom force upgrade!\n");
        *flag = 1;
        return 0;
    }
    if (p.process_type == PROCESS_TYPE_FORCED) {
        log_info("mtd%u force upgrade!\n", n);
        *flag = 1;
        return 0;
    }
    char installed[INSTALLED_VERSION_SIZE] = {};
    if (!installed_version(env_table, n, installed)) {
        *flag = 1;  // no known installed version: always written
        return 0;
    }
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(p.partition_version, version, sizeof(version));  // always fits
    log_info("mtdn_version:%s version:%s\n", installed, version);
    if (strcmp(installed, version) != 0) {
        *flag = 1;
        return 0;
    }
    print_upd_msg(UPD_MSG_PART_VERSION_SAME);
    *flag = 0;
    return 0;
}

#if UPGRADER_REQUIRE_SIGNATURE
constexpr int SPECIAL_DATA_CHANGED = UPD_MSG_PACKAGE_SIGNATURE_ERR;
#else
constexpr int SPECIAL_DATA_CHANGED = UPD_MSG_PART_CHECKSUM_ERR;
#endif

// Special partition k's data as its file is to hold them: copied from the
// image into a buffer of its own block after block, each block checked
// against the tag the pass recorded (the image can change after the pass:
// other processes can write it), then the head decrypted there when
// decrypt_head and the data hold PARTITION_HEAD_SIZE bytes or more. Returns
// 0 with the buffer in *out (free it); SPECIAL_DATA_CHANGED after an error
// line when a block differs or no copy can be made; -97 after its line when
// the image ended under the copy (the package file was cut short). The
// code's message is the caller's to log.
int verified_copy(const uint8_t *image, size_t image_len, const PackageView &view, int k,
                  bool decrypt_head, uint8_t **out)
{
    const PartitionHeader &p = view.partition_headers[k];
    const char *file = p.partition_type == PARTITION_TYPE_UPGRADER_TOOL ? UPGRADER_TOOL_FILE
                                                                        : CONFIG_MODIFY_FILE;
    // Room for whole blocks: the last one is copied into it as it comes.
    const size_t room = static_cast<size_t>(view.records[k].blocks) * PACKAGE_BLOCK_SIZE;
    auto *copy = static_cast<uint8_t *>(malloc(room > 0 ? room : 1));
    if (copy == nullptr) {
        log_error("%s: no memory for a copy of the data\n", file);
        return SPECIAL_DATA_CHANGED;
    }
    const int rc = package_view_copy_data(view, k, image, image_len, copy);
    if (rc == -2) {
        log_error("%s: the package was cut short while it was checked, not written\n", file);
        free(copy);
        return UPD_MSG_ROM_CHECKSUM_ERR;
    }
    if (rc != 0) {
        log_error("%s: the data differ from the verified package\n", file);
        free(copy);
        return SPECIAL_DATA_CHANGED;
    }
    if (decrypt_head && p.partition_size >= PARTITION_HEAD_SIZE)
        decrypt_partition_head(PARTITION_HEAD_KEY, copy, PARTITION_HEAD_SIZE);
    *out = copy;
    return 0;
}

}  // namespace

int tool_file_create(const uint8_t *data, size_t size)
{
    // The file runs as root later: made here or not at all, never through a
    // link, and no one else may write it. Whatever is at the path already (a
    // file, or a link even to nowhere) makes the exclusive creation fail:
    // the test for an existing file and the creation are one step.
    const int fd =
        open(UPGRADER_TOOL_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        if (errno == EEXIST)
            return -2;
        log_error("%s open failed!\n", UPGRADER_TOOL_FILE);
        return -1;
    }
    const bool written = fchmod(fd, 0700) == 0 && write_all(fd, data, size);
    // A program cannot be started while a descriptor of it is open for
    // writing: the descriptor kept is a read-only one of the same file (the
    // written one still open, so its inode cannot have been reused).
    const int rfd = written ? open(UPGRADER_TOOL_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat created {};
    struct stat reopened {};
    const bool same = rfd >= 0 && fstat(fd, &created) == 0 && fstat(rfd, &reopened) == 0 &&
                      created.st_dev == reopened.st_dev && created.st_ino == reopened.st_ino;
    if (close(fd) != 0 || !written) {
        log_error("%s write failed!\n", UPGRADER_TOOL_FILE);
        if (rfd >= 0)
            (void)close(rfd);
        (void)unlink(UPGRADER_TOOL_FILE);  // a partial tool must never start
        return -1;
    }
    if (!same) {
        // Someone replaced the path: what is there now is not this run's.
        log_error("%s was replaced while it was written, not kept\n", UPGRADER_TOOL_FILE);
        if (rfd >= 0)
            (void)close(rfd);
        return -1;
    }
    return rfd;
}

int tool_memfd_create(const uint8_t *data, size_t size)
{
    // Marked executable where the kernel asks for it; older kernels know no
    // such flag and take every memory file as executable.
    int fd = memfd_create(TOOL_MEMFD_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL)
        fd = memfd_create(TOOL_MEMFD_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        log_error("%s cannot be kept in memory: %s\n", UPGRADER_TOOL_FILE, strerror(errno));
        return -1;
    }
    if (!write_all(fd, data, size) || fcntl(fd, F_ADD_SEALS, TOOL_SEALS) != 0) {
        log_error("%s cannot be kept in memory: %s\n", UPGRADER_TOOL_FILE, strerror(errno));
        (void)close(fd);
        return -1;
    }
    return fd;
}

namespace
{

// Upgrader-tool partition k: the outcome UPD_RET_TOOL_EXTRACTED (the tool's
// sealed copy and version kept in view) or UPD_RET_SPECIAL_SKIPPED; or the
// code of verified_copy (no file made) when the data differ from the
// verified ones or cannot be read.
int extract_tool(const uint8_t *image, size_t image_len, PackageView *view, int k)
{
    const PartitionHeader &p = view->partition_headers[k];
    log_info("ppartition_addr->partition_type:%d\n", static_cast<int>(p.partition_type));
    memcpy(upgrader_tool_version, p.partition_version, sizeof(upgrader_tool_version));
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(p.partition_version, version, sizeof(version));  // always fits
    if (strcmp(version, ROM_CHECK_OWN_VERSION) == 0) {
        log_info("upgrader version same! version:%s\n", version);
        return UPD_RET_SPECIAL_SKIPPED;
    }
#if UPGRADER_REQUIRE_SIGNATURE
    // An older tool may not require signatures: never hand over to one.
    if (version_compare(p.partition_version, ROM_CHECK_OWN_VERSION_WORDS) < 0) {
        log_error("upgrader tool %s is older than this program (%s): not extracted, a device "
                  "that requires signatures hands over only to a newer one\n",
                  version, ROM_CHECK_OWN_VERSION);
        return UPD_RET_SPECIAL_SKIPPED;
    }
#endif
    // One tool per run: the walk that goes on after a handover that was not
    // made skips any further one.
    if (view->tool_extracted)
        return UPD_RET_SPECIAL_SKIPPED;
    struct stat st {};
    if (lstat(UPGRADER_TOOL_FILE, &st) == 0)
        return UPD_RET_SPECIAL_SKIPPED;  // there already: never replaced, never started
    uint8_t *data = nullptr;
    const int copied = verified_copy(image, image_len, *view, k, false, &data);
    if (copied != 0)
        return copied;
    const int fd = tool_file_create(data, p.partition_size);
    const int memfd = fd >= 0 ? tool_memfd_create(data, p.partition_size) : -1;
    free(data);
    if (fd >= 0)
        (void)close(fd);  // the handover starts the sealed copy, never the file
    if (memfd < 0) {
        if (fd >= 0)
            (void)unlink(UPGRADER_TOOL_FILE);  // made here, and no tool is kept
        return UPD_RET_SPECIAL_SKIPPED;
    }
    view->tool_extracted = true;
    view->tool_fd = memfd;
    memcpy(view->tool_version, p.partition_version, sizeof(view->tool_version));
    return UPD_RET_TOOL_EXTRACTED;
}

// Configuration-modification partition k: the outcome
// UPD_RET_CONFIG_MODIFIED; the code of verified_copy (the file left as it
// was) when the data differ from the verified ones or cannot be read.
int write_config_modify(const uint8_t *image, size_t image_len, const PackageView &view, int k)
{
    const PartitionHeader &p = view.partition_headers[k];
    log_info("CONFIG MODIFY ppartition_addr->partition_type:%d\n",
             static_cast<int>(p.partition_type));
    // Checked in full before the file is touched: the file never holds
    // bytes other than the verified ones. The image stays as it is.
    uint8_t *copy = nullptr;
    const int copied = verified_copy(image, image_len, view, k, encrypt_type == 1, &copy);
    if (copied != 0)
        return copied;
    // "touch" and "chmod 777", on the file as it was opened.
    log_info("shellcmd:%s\n", CONFIG_TOUCH_COMMAND);
    log_info("shellcmd:%s\n", CONFIG_CHMOD_COMMAND);
    const int fd = open_root_file_for_writing(CONFIG_MODIFY_FILE);
    if (fd < 0 || fchmod(fd, CONFIG_MODIFY_MODE) != 0) {
        log_error("%s open failed!\n", CONFIG_MODIFY_FILE);
        if (fd >= 0)
            (void)close(fd);
        free(copy);
        return UPD_RET_CONFIG_MODIFIED;
    }
    bool written = write_all(fd, copy, p.partition_size);
    free(copy);
    // An older, longer file must leave no tail behind the new data.
    written = written && ftruncate(fd, static_cast<off_t>(p.partition_size)) == 0;
    if (close(fd) != 0 || !written)
        log_error("%s write failed!\n", CONFIG_MODIFY_FILE);
    return UPD_RET_CONFIG_MODIFIED;
}

// Partition stage, over the view's header copies and sums, from partition
// first on (0: the whole walk, which clears the flags first). Returns 0 when
// every header passed, 11 after a tool was extracted, or the failing check's
// code.
int check_partitions(const uint8_t *image, size_t image_len, const EnvTable *env_table,
                     PackageView *view, int first)
{
    const RomHeader &h = view->rom_header;
    const int count = static_cast<int>(h.partition_num);  // at most 14: checked
    int32_t *burn_flags = view->burn_flags;
    uint64_t offset = rom_first_partition_header(h);
    if (first == 0) {
        log_info("upgrader_softversion_check!\n");
        log_debug("headers size:0x%x\n",
                  h.partition_num * PARTITION_HEADER_BYTES + ROM_HEADER_BYTES);
        memset(burn_flags, 0, sizeof(int32_t) * static_cast<size_t>(count));
        view->headers_examined = 0;
        view->walked = true;
    }
    for (int k = 0; k < first; ++k)
        offset = rom_next_partition_header(offset, view->partition_headers[k]);

    RomFault fault;
    for (int k = first; k < count; ++k) {
        // The copy stopped at the first header that leaves the image.
        if (rom_check_partition_header_bytes(image_len, offset, k, &fault) != 0 ||
            k >= view->header_count)
            return reject(fault);
        view->headers_examined = k + 1;
        const PartitionHeader &p = view->partition_headers[k];
        const PartitionRecord &r = view->records[k];
        log_partition_header(p);
        log_debug("ppartition_addr:%x ppart_data_addr:%x\n", address_of(image, offset),
                  address_of(image, p.partition_offset));
        if (rom_check_partition_magic(p, k, &fault) != 0)
            return reject(fault);
        if (rom_judge_partition_header_checksum(image_len, offset, p, k, r.header_sum_in_image,
                                                r.header_sum, &fault) != 0)
            return reject(fault);
        log_debug("ppart_dat:%x :%x\n", address_of(image, p.partition_offset), r.first_word);
        if (rom_judge_partition_checksum(image_len, p, k, r.data_in_image, r.data_sum, &fault) !=
            0) {
            if (!fault.range)
                log_error("partition_checksum_cal:%x checksum:%x\n", r.data_sum,
                          p.partition_checksum);
            return reject(fault);
        }

        if (p.partition_id < SPECIAL_PARTITION_ID_MIN) {
            const int rc = check_flash_partition(h, env_table, p, k, &burn_flags[k]);
            if (rc != 0)
                return rc;
        } else {
            burn_flags[k] = 0;
            int outcome = UPD_RET_SPECIAL_SKIPPED;
            if (p.partition_type == PARTITION_TYPE_UPGRADER_TOOL)
                outcome = extract_tool(image, image_len, view, k);
            else if (p.partition_type == PARTITION_TYPE_CONFIG_MODIFY)
                outcome = write_config_modify(image, image_len, *view, k);
            print_upd_msg(outcome);
            if (outcome == UPD_RET_TOOL_EXTRACTED || outcome < 0)
                return outcome;
        }
        offset = rom_next_partition_header(offset, p);
    }
    return 0;
}

#if UPGRADER_REQUIRE_SIGNATURE
// No rollback: a signed package older than the installed ROM version is
// refused before anything is written (a tool extracted, a configuration
// file written, a partition flashed), forced or not. An installed text that
// is no version of four numbers cannot be compared and refuses nothing.
int check_rollback(const RomHeader &h, const EnvTable *env_table)
{
    int index = 0;
    if (env_lookup(env_table, "RomVersion", &index) != 0)
        return 0;
    const char *installed = env_table->entry[index].value;
    uint32_t installed_words[VERSION_WORDS];
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(h.rom_version, version, sizeof(version));  // always fits
    if (version_from_text(installed, installed_words) != 0) {
        log_warning("installed RomVersion %s is no version of four numbers: the package's %s is "
                    "not compared with it\n",
                    installed, version);
        return 0;
    }
    if (version_compare(h.rom_version, installed_words) >= 0)
        return 0;
    log_error("rom_version %s is older than the installed %s: a device that requires signatures "
              "installs no older release\n",
              version, installed);
    print_upd_msg(UPD_MSG_ROM_VERSION_OLDER);
    return UPD_MSG_ROM_VERSION_OLDER;
}
#endif

}  // namespace

bool rom_check_requires_signature()
{
#if UPGRADER_REQUIRE_SIGNATURE
    return true;
#else
    return false;
#endif
}

int rom_upgrade_check(const RomHeader *rom_header, const EnvTable *env_table)
{
    if (rom_header == nullptr || env_table == nullptr)
        return -1;
    log_debug("rom_upgrade_check start\n");
    int hw[HW_VERSION_WORDS] = {};
    if (read_hw_version(hw) < 0) {
        print_upd_msg(UPD_MSG_READ_HWVERSION_FAILED);
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    log_info("hardware_version:%d", hw[0]);
    if (static_cast<uint32_t>(hw[0]) != rom_header->device_id) {
        log_error("hardware_version:%x prom_header->device_id:%x\n",
                  static_cast<unsigned int>(hw[0]), rom_header->device_id);
        print_upd_msg(UPD_MSG_MACHINE_ID_ERR);
        return UPD_MSG_MACHINE_ID_ERR;
    }
    if (rom_header->process_type == PROCESS_TYPE_FORCED) {
        log_info("rom force upgrader!\n");
        return 0;
    }
    int index = 0;
    if (env_lookup(env_table, "RomVersion", &index) != 0) {
        log_info("RomVersion env isnot exist!\n");
        return 0;
    }
    const EnvEntry &e = env_table->entry[index];
    log_info("%s name:%s value:%s\n", "RomVersion", e.name, e.value);
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(rom_header->rom_version, version, sizeof(version));  // always fits
    log_debug("rom_version_cmp:%s rom_version:%s\n", version, e.value);
    if (strncmp(version, e.value, sizeof(e.value)) != 0)
        return 0;
    print_upd_msg(UPD_MSG_ROM_VERSION_SAME);
    return UPD_MSG_ROM_VERSION_SAME;
}

int rom_pack_check(const uint8_t *image, size_t image_len, EnvTable *env_table, PackageView *view)
{
    if (image == nullptr || env_table == nullptr || view == nullptr)
        return -1;
    package_view_release(view);  // whatever an earlier check left
    memset(upgrader_tool_version, 0, sizeof(upgrader_tool_version));  // until a tool partition
    int rc = check_header(image, image_len, env_table, view);
    if (rc == 0)
        rc = check_board(view->rom_header);
    if (rc != 0)
        return rc;

    rc = env_table_load(env_table);
    if (rc == UPD_MSG_READ_ENV_FAILED)
        print_upd_msg(rc);
    if (rc != 0)
        return rc;

#if UPGRADER_REQUIRE_SIGNATURE
    rc = check_rollback(view->rom_header, env_table);
    if (rc != 0)
        return rc;
#endif
    rc = check_partitions(image, image_len, env_table, view, 0);
    if (rc != 0)
        return rc;
    return rom_upgrade_check(&view->rom_header, env_table);
}

int rom_pack_check_rest(const uint8_t *image, size_t image_len, const EnvTable *env_table,
                        PackageView *view)
{
    if (image == nullptr || env_table == nullptr || view == nullptr || !view->walked ||
        !view->tool_extracted || view->headers_examined < 1)
        return -1;
    log_info("partitions after the upgrader tool, which was not started\n");
    const int rc = check_partitions(image, image_len, env_table, view, view->headers_examined);
    if (rc != 0)
        return rc;
    return rom_upgrade_check(&view->rom_header, env_table);
}

int rom_pack_check(const uint8_t *image, size_t image_len, EnvTable *env_table,
                   RomHeader *rom_header, PartitionHeader *partition_headers, int32_t *burn_flags)
{
    if (image == nullptr || env_table == nullptr || rom_header == nullptr ||
        partition_headers == nullptr || burn_flags == nullptr)
        return -1;
    static PackageView view;
    const int rc = rom_pack_check(image, image_len, env_table, &view);
    *rom_header = view.rom_header;
    if (view.walked) {
        // As the walk leaves them: the first partition_num entries cleared,
        // then a copy of each header examined and the flags decided.
        const auto count = static_cast<size_t>(view.rom_header.partition_num);
        memset(partition_headers, 0, sizeof(PartitionHeader) * count);
        memcpy(partition_headers, view.partition_headers,
               sizeof(PartitionHeader) * static_cast<size_t>(view.headers_examined));
        memcpy(burn_flags, view.burn_flags, sizeof(int32_t) * count);
    }
    return rc;
}
