// shmfeed: a stand-in for the device's downloader, the producer of the shared
// image buffer. It loads a ROM package into the segment and sets the state
// word, shows what the segment holds, and removes it.
//
//   shmfeed load PACKAGE [--state N] [--alt-key] [--lock] [--force]
//   shmfeed show
//   shmfeed remove
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "rompack/rom_format.h"
#include "semctrl/semctrl.h"
#include "shm/image_buffer.h"
#include "tools/cli_util.h"

namespace {

constexpr int EXIT_FAILED = 1;
// Used both for errors the command line parser finds and for a --state value that load rejects.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_A_PACKAGE = 3;  // load refused a file that is not a ROM package

struct LoadOptions {
    std::string package;
    // Kept as text so that parse_state can accept hex, octal and negative forms; load converts it
    // before touching anything else.
    std::string state = "0";
    bool alt_key = false;
    bool lock = false;
    bool force = false;
};

// "N" as decimal, 0x-hex or octal, or a negative number for the signed view
// of the word (-1 = 0xFFFFFFFF). Returns false for anything else.
bool parse_state(const std::string &text, uint32_t *state)
{
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8. The 64-bit result leaves room to
    // check the range before narrowing: -1 passes and becomes 0xFFFFFFFF, while 4294967296 is one
    // too large and is refused.
    long long v = strtoll(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || v < INT32_MIN || v > UINT32_MAX)
        return false;
    *state = static_cast<uint32_t>(v);
    return true;
}

// path "-" is standard input. Read in large blocks: a package may be 40 MiB.
bool read_package(const std::string &path, std::vector<uint8_t> *bytes)
{
    FILE *in = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    bytes->clear();
    constexpr size_t BLOCK = 1 << 20;
    size_t got = 0;
    do {
        // Grows the buffer by one block, reads into the new part, then trims to what arrived. A
        // file of 2.5 MiB takes three reads, the last one short; a file of exactly 1 MiB needs a
        // second read that returns 0.
        bytes->resize(got + BLOCK);
        const size_t n = fread(bytes->data() + got, 1, BLOCK, in);
        got += n;
        bytes->resize(got);
        if (n < BLOCK)
            break;
    } while (true);
    // A short read means either end of file or an error, and only ferror tells them apart. It has
    // to be asked before fclose, which ends the stream's life.
    const bool ok = ferror(in) == 0;
    if (in != stdin)
        (void)fclose(in);  // read only: nothing to lose
    return ok;
}

// Why image is not a ROM package the upgrader could read, or "" when its
// ROM magic and whole ROM header are there.
std::string not_a_package(const std::vector<uint8_t> &image)
{
    // The length test comes first because the magic is a four-byte load.
    if (image.size() < 4 || le32_load(image.data()) != ROM_MAGIC)
        return "no ROM magic at its start";
    RomHeader h{};
    if (rom_header_read(image.data(), image.size(), &h) != 0)
        return "its ROM header is cut short or oversized";
    return "";
}

// An existing segment under key that another user created or owns (anyone
// can create one under the fixed keys first): its creator and owner, so
// that load leaves it alone as the downloader does. False when there is
// none or it is this user's (or its status cannot be read: the attach
// reports that).
bool another_users(int key, uid_t *creator, uid_t *owner)
{
    const int shmid = shmget(key, 0, 0);
    struct shmid_ds ds{};
    if (shmid < 0 || shmctl(shmid, IPC_STAT, &ds) != 0)
        return false;
    *creator = ds.shm_perm.cuid;
    *owner = ds.shm_perm.uid;
    return ds.shm_perm.cuid != geteuid() || ds.shm_perm.uid != geteuid();
}

// The segment under key, created as upgrade_shm_create creates its own, and
// attached. Returns the address (and its size), or null.
void *attach_or_create(int key, size_t *size)
{
    // The main key goes through the shared library's own create call; the code below does the same
    // job by hand for any other key, which here is the alternative one.
    if (key == SHM_KEY_UPGRADE) {
        void *seg = upgrade_shm_create();
        if (seg == nullptr || upgrade_shm_size(seg, size) != 0)
            return nullptr;
        return seg;
    }
    // Looking up with size 0 finds an existing segment of any size. Asking for SHM_UPGRADE_SIZE
    // straight away would fail on a smaller one, so creation is only the second attempt.
    int shmid = shmget(key, 0, 0);
    if (shmid < 0)
        shmid = shmget(key, SHM_UPGRADE_SIZE, IPC_CREAT | 0666);
    // The real size is read back, because a segment that already existed may differ from
    // SHM_UPGRADE_SIZE; load checks the package against this figure.
    struct shmid_ds ds{};
    if (shmid < 0 || shmctl(shmid, IPC_STAT, &ds) != 0)
        return nullptr;
    void *seg = shmat(shmid, nullptr, 0);
    // shmat signals failure with the address -1, not null; it is turned into null here so that
    // callers have one failure value.
    if (reinterpret_cast<intptr_t>(seg) == -1)
        return nullptr;
    *size = ds.shm_segsz;
    return seg;
}

int load(const LoadOptions &opt)
{
    uint32_t state = 0;
    if (!parse_state(opt.state, &state)) {
        fprintf(stderr, "shmfeed: --state %s: not a 32-bit number\n", opt.state.c_str());
        return EXIT_USAGE;
    }
    std::vector<uint8_t> package;
    if (!read_package(opt.package, &package)) {
        fprintf(stderr, "shmfeed: cannot read %s: %s\n", opt.package.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    const std::string why = not_a_package(package);
    if (!why.empty() && !opt.force) {
        fprintf(stderr, "shmfeed: %s is not a ROM package (%s); --force loads it all the same\n",
                opt.package.c_str(), why.c_str());
        return EXIT_NOT_A_PACKAGE;
    }
    if (!why.empty())
        fprintf(stderr, "shmfeed: warning: %s is not a ROM package (%s); loading it as asked\n",
                opt.package.c_str(), why.c_str());
    if (opt.lock && semctrl_lock(SEM_KEY_MEMORY) != 0) {
        fprintf(stderr, "shmfeed: cannot take the memory lock: %s\n", strerror(errno));
        return EXIT_FAILED;
    }
    const int key = opt.alt_key ? SHM_KEY_UPGRADE_ALT : SHM_KEY_UPGRADE;
    int rc = 0;
    size_t size = 0;
    uid_t creator = 0, owner = 0;
    if (another_users(key, &creator, &owner)) {
        fprintf(stderr,
                "shmfeed: the segment 0x%X was created by uid %u and is owned by uid %u, not by "
                "this user (uid %u): not loaded (a device that requires signatures does not use "
                "it; shmfeed remove, as root, removes it)\n",
                static_cast<unsigned>(key), static_cast<unsigned>(creator),
                static_cast<unsigned>(owner), static_cast<unsigned>(geteuid()));
        if (opt.lock)
            (void)semctrl_unlock(SEM_KEY_MEMORY);  // taken above; nothing was copied
        return EXIT_FAILED;
    }
    void *seg = attach_or_create(key, &size);
    if (seg == nullptr) {
        fprintf(stderr, "shmfeed: cannot create or attach the segment 0x%X: %s\n",
                static_cast<unsigned>(key), strerror(errno));
        rc = EXIT_FAILED;
    } else if (size < SHM_IMAGE_OFFSET || package.size() > size - SHM_IMAGE_OFFSET) {
        fprintf(stderr,
                "shmfeed: the package (%zu bytes) does not fit the segment 0x%X (%zu bytes)\n",
                package.size(), static_cast<unsigned>(key), size);
        rc = EXIT_FAILED;
    } else {
        uint8_t *data = upgrade_shm_data(seg);
        memcpy(data, package.data(), package.size());
        // No leftovers of an earlier package behind this one.
        memset(data + package.size(), 0, size - SHM_IMAGE_OFFSET - package.size());
        upgrade_shm_set_state(seg, state);
        printf("loaded %zu bytes into segment 0x%X (%zu bytes), state 0x%08" PRIX32 "\n",
               package.size(), static_cast<unsigned>(key), size, state);
    }
    if (seg != nullptr)
        (void)shmdt(seg);  // the process end would detach it all the same
    if (opt.lock && semctrl_unlock(SEM_KEY_MEMORY) != 0) {
        fprintf(stderr, "shmfeed: cannot give the memory lock back: %s\n", strerror(errno));
        rc = EXIT_FAILED;
    }
    return rc;
}

// Prints the header fields if there are any; a missing or unreadable header is a finding to show,
// not an error, so show still exits with 0.
void show_header(const uint8_t *image, size_t image_len)
{
    if (image_len < 4 || le32_load(image) != ROM_MAGIC) {
        printf("header: none (no ROM magic at the image start)\n");
        return;
    }
    RomHeader h{};
    if (rom_header_read(image, image_len, &h) != 0) {
        // The size is taken from the raw bytes, since a failed rom_header_read gives no header to
        // rely on.
        printf("header: unreadable (rom_header_size %" PRIu32 ")\n", le32_load(image + 4));
        return;
    }
    char rom_version[VERSION_TEXT_SIZE] = "";
    (void)version_to_text(h.rom_version, rom_version, VERSION_TEXT_SIZE);  // always fits
    printf("magic_num: 0x%08" PRIX32 "\n", h.magic_num);
    printf("rom_header_size: %" PRIu32 "\n", h.rom_header_size);
    printf("rom_header_checksum: 0x%08" PRIX32 "\n", h.rom_header_checksum);
    printf("partition_num: %" PRIu32 "\n", h.partition_num);
    printf("device_id: %" PRIu32 "\n", h.device_id);
    printf("rom_version: %s\n", rom_version);
    printf("rom_size: %" PRIu32 "\n", h.rom_size);
    printf("rom_checksum: 0x%08" PRIX32 "\n", h.rom_checksum);
    printf("encrypt_type: %" PRIu32 "\n", h.encrypt_type);
}

int show()
{
    // The upgrader's order: the alternative key first.
    int key = SHM_KEY_UPGRADE_ALT;
    int shmid = shmget(key, 0, 0);
    if (shmid < 0) {
        key = SHM_KEY_UPGRADE;
        shmid = shmget(key, 0, 0);
    }
    if (shmid < 0) {
        fprintf(stderr, "shmfeed: no segment under 0x%X or 0x%X\n",
                static_cast<unsigned>(SHM_KEY_UPGRADE_ALT), static_cast<unsigned>(SHM_KEY_UPGRADE));
        return EXIT_FAILED;
    }
    struct shmid_ds ds{};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) {
        fprintf(stderr, "shmfeed: cannot read the status of 0x%X: %s\n",
                static_cast<unsigned>(key), strerror(errno));
        return EXIT_FAILED;
    }
    void *seg = shmat(shmid, nullptr, SHM_RDONLY);
    if (reinterpret_cast<intptr_t>(seg) == -1) {
        fprintf(stderr, "shmfeed: cannot attach 0x%X: %s\n", static_cast<unsigned>(key),
                strerror(errno));
        return EXIT_FAILED;
    }
    printf("key: 0x%X\n", static_cast<unsigned>(key));
    if (key == SHM_KEY_UPGRADE_ALT && shmget(SHM_KEY_UPGRADE, 0, 0) >= 0)
        printf("also present: 0x%X (not used by the upgrader)\n",
               static_cast<unsigned>(SHM_KEY_UPGRADE));
    printf("size: %zu\n", ds.shm_segsz);
    printf("created by: uid %u\n", static_cast<unsigned>(ds.shm_perm.cuid));
    printf("owner: uid %u\n", static_cast<unsigned>(ds.shm_perm.uid));
    printf("attaches: %lu\n", static_cast<unsigned long>(ds.shm_nattch));
    if (ds.shm_segsz < SHM_IMAGE_OFFSET) {
        printf("state: none (segment shorter than %zu bytes)\n", SHM_IMAGE_OFFSET);
    } else {
        const uint32_t state = upgrade_shm_get_state(seg);
        const bool failed = state == SHM_STATE_FAILED || state == SHM_STATE_FAILED_ALT;
        printf("state: 0x%08" PRIX32 "%s\n", state, failed ? " (failed)" : "");
        show_header(static_cast<const uint8_t *>(seg) + SHM_IMAGE_OFFSET,
                    ds.shm_segsz - SHM_IMAGE_OFFSET);
    }
    (void)shmdt(seg);  // the process end would detach it all the same
    return 0;
}

// The segments of both keys and the memory lock's semaphore set (made by
// load --lock, or by an upgrader run).
int remove_all()
{
    // Failures are remembered here instead of returned, so one segment that cannot be removed does
    // not keep the rest from being tried.
    int rc = 0;
    for (int key : {SHM_KEY_UPGRADE_ALT, SHM_KEY_UPGRADE}) {
        int shmid = shmget(key, 0, 0);
        if (shmid < 0)
            continue;
        // Removal does not cut off processes still attached: the memory lasts until the last of
        // them detaches.
        if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
            fprintf(stderr, "shmfeed: cannot remove the segment 0x%X: %s\n",
                    static_cast<unsigned>(key), strerror(errno));
            rc = EXIT_FAILED;
        } else {
            printf("removed the segment 0x%X\n", static_cast<unsigned>(key));
        }
    }
    const int removed = semctrl_remove(SEM_KEY_MEMORY);
    // Negative is a failure and 0 a removal; a positive result prints nothing and leaves the exit
    // status alone.
    if (removed < 0) {
        fprintf(stderr, "shmfeed: cannot remove the semaphore set 0x%X: %s\n",
                static_cast<unsigned>(SEM_KEY_MEMORY), strerror(errno));
        rc = EXIT_FAILED;
    } else if (removed == 0) {
        printf("removed the semaphore set 0x%X\n", static_cast<unsigned>(SEM_KEY_MEMORY));
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"shmfeed: stands in for the producer of the upgrader's shared image buffer",
                 "shmfeed"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "shmfeed " UPGRADER_TOOLS_VERSION);
    const std::string statuses =
        "Exit status: 0 success; 1 a file, segment or semaphore operation failed, the\n"
        "package does not fit the segment, the segment is another user's, or show found\n"
        "no segment; 2 bad command line;\n"
        "3 load refused a file that is not a ROM package (see --force).";
    app.footer(statuses);

    LoadOptions load_opt;
    CLI::App *load_cmd = app.add_subcommand(
        "load", "create the segment, copy PACKAGE behind the 8-byte prefix, set the state word");
    load_cmd->add_option("PACKAGE", load_opt.package, "ROM package file (- for standard input)")
        ->type_name("FILE")
        ->required();
    load_cmd->add_option("--state", load_opt.state,
                         "state word: decimal, 0x-hex, or negative (-1 = 0xFFFFFFFF)")
        ->type_name("N")
        ->capture_default_str();
    load_cmd->add_flag("--alt-key", load_opt.alt_key, "use the key 0x1079B instead of 0xA130");
    load_cmd->add_flag("--lock", load_opt.lock,
                       "hold the memory lock (semaphore 0xA130) around the copy");
    load_cmd->add_flag("--force", load_opt.force,
                       "load a file that is not a ROM package (with a warning) instead of refusing it");
    CLI::App *show_cmd =
        app.add_subcommand("show", "print the segment's size, state and ROM header fields");
    CLI::App *remove_cmd = app.add_subcommand(
        "remove", "remove the segments of both keys and the memory lock's semaphore set");

    for (CLI::App *sub : {load_cmd, show_cmd, remove_cmd})
        sub->footer(statuses);

    const int parsed = tools::parse_command_line(app, argc, argv, EXIT_USAGE);
    if (parsed >= 0)
        return parsed;
    if (*load_cmd)
        return load(load_opt);
    if (*show_cmd)
        return show();
    if (*remove_cmd)
        return remove_all();
    return EXIT_USAGE;
}
