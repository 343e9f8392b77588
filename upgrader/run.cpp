#include "upgrader/run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "basicui/basic_ui.h"
#include "flash/flasher.h"
#include "ipc/ipc.h"
#include "log/log.h"
#include "rompack/env_table.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_format.h"
#include "semctrl/semctrl.h"
#include "shell/shell.h"
#include "shm/image_buffer.h"
#include "upgrader/tool_handover.h"

namespace {

constexpr int SAVE_LOCK_TRIES = 10;
constexpr int WATCHDOG_OFF_TRIES = 3;
constexpr int WATCHDOG_OFF = 0;
constexpr int WATCHDOG_FLASHING = 120;
constexpr int WATCHDOG_FAILED = 2;
constexpr int WATCHDOG_REBOOT_REFUSED = 1;
constexpr unsigned BROADCAST_PAUSE_S = 3;
constexpr unsigned KILL_ALL_PAUSE_S = 3;
constexpr unsigned FAILURE_MESSAGE_PAUSE_S = 1;
constexpr unsigned FAILURE_END_PAUSE_S = 10;
constexpr unsigned SAME_VERSION_STEP_PAUSE_S = 1;
constexpr unsigned BEFORE_REBOOT_PAUSE_S = 2;
constexpr unsigned REBOOT_REFUSED_PAUSE_S = 3;
constexpr int FAILURE_COUNT_FIRST = 3;
constexpr int PROGRESS_FLASHING_START = 30;
constexpr int PROGRESS_DONE = 100;
constexpr int SAME_VERSION_FIRST = 16;
constexpr int SAME_VERSION_LAST = 96;
constexpr int SAME_VERSION_STEP = 10;
constexpr const char *REMOVE_CONFIG_COMMAND = "rm -rf /config/etc/";
constexpr int REMOVE_CONFIG_LIMIT_S = 5;
constexpr int REMOVE_CONFIG_RETRIES = 3;
constexpr size_t TOOL_PATH_PREFIX_LENGTH = 18;
// The user of the device's downloader, the image buffer's producer: a build
// setting (root by default).
constexpr uid_t DOWNLOADER_UID = UPGRADER_DOWNLOADER_UID;
// How long one wait for the image buffer's lock lasts before its holder is
// looked at again (a holder that ends without giving it back never wakes
// the wait).
constexpr int MEMORY_LOCK_LOOK_MS = 1000;
// Look-ups of a process lock whose holder gave it back in between.
constexpr int LOCK_TAKE_TRIES = 3;

// Everything the run owns; zero at program start.
struct RunState {
    CBasicUI *ui;
    EnvTable env_table;
    // The verified view of the package: the header copies, the burn plan,
    // the block tags and an extracted tool. After the verification the run
    // takes the package's facts from here only.
    PackageView package;

    bool file_mode;
    int cfg_semid;
    int process_semid;  // semctrl_get(SEM_KEY_UPGRADER_PROCESS), or -1 for the tool
    bool tool_lock_taken;  // started as the tool and holding SEM_KEY_UPGRADER_TOOL_PROCESS
    // The tool holds the upgrader_process lock of the run that handed over
    // to it with undo (the handover made it the holder before starting it).
    bool handed_lock_owned;
    int memory_semid;
    uint32_t state_value;
    bool same_version;

    int rom_fd;          // the package file (file mode), or -1
    void *mapping;       // its private mapping, or null
    size_t mapping_len;
    uint8_t *image;
    size_t image_len;
};

RunState run;

// A whole pause even when a signal that is ignored or handled cuts it short.
void pause_s(unsigned seconds)
{
    unsigned left = seconds;
    while (left > 0)
        left = sleep(left);
}

unsigned address_word(const void *p)
{
    // The device's addresses are 32 bits; the log shows the low word elsewhere.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void broadcast_state(int state)
{
    // Fire and forget: a service that does not listen changes nothing.
    (void)ipc_broadcast(IPC_MSG_UPGRADE_STATE, state, 0, nullptr, 0);
}

// The save lock is never given back; whether it was obtained is not used.
void save_lock_wait()
{
    if (run.cfg_semid < 0)
        return;
    for (int i = 0; i < SAVE_LOCK_TRIES; ++i) {
        if (semctrl_trylock(SEM_KEY_SAVE_FILE) == 0)
            return;
        pause_s(1);
    }
}

int report(uint32_t state, int failure_id)
{
    log_debug("upgrader_state:%x\n", state);
    for (int count = FAILURE_COUNT_FIRST; count >= 0; --count) {
        run.ui->ShowUpgradingFailedInfoWithID(0, failure_id, count);
        pause_s(FAILURE_MESSAGE_PAUSE_S);
    }
    (void)CloseWatchDog(WATCHDOG_FAILED);
    pause_s(FAILURE_END_PAUSE_S);
    return 0;
}

// Every failure after the process lock was taken passes here: the locks are
// taken without undo, so a lock not given back would keep every later run of
// this boot out ("lock ... failed", exit 0, nothing flashed).
void clean_up()
{
    if (run.file_mode) {
        if (run.mapping != nullptr) {
            (void)munmap(run.mapping, run.mapping_len);
            run.mapping = nullptr;
            run.image = nullptr;
        }
        if (run.rom_fd >= 0) {
            (void)close(run.rom_fd);
            run.rom_fd = -1;
        }
    }
    // In buffer mode the tool's process lock, whichever process lock this run
    // took; the image-buffer lock stays taken and the buffer attached. A lock
    // this process holds with undo is given back with its undo record, or
    // the kernel would take it again when this process ends.
    if (run.tool_lock_taken)
        (void)semctrl_unlock_undo(SEM_KEY_UPGRADER_TOOL_PROCESS);
    else if (!run.file_mode && run.memory_semid > 0)
        (void)semctrl_unlock(SEM_KEY_UPGRADER_TOOL_PROCESS);
    // A tool run goes on with the run that handed over to it, whose process
    // lock stays held until then.
    if (run.process_semid > 0 || run.handed_lock_owned)
        (void)semctrl_unlock_undo(SEM_KEY_UPGRADER_PROCESS);
    else if (run.tool_lock_taken)
        (void)semctrl_unlock(SEM_KEY_UPGRADER_PROCESS);
}

enum class Take { Taken, Busy, Foreign };

// Takes the process lock key (name in the log lines) with undo. A lock
// whose holder has ended is taken over; a running holder of root is another
// upgrader (Busy); a running holder of another user is no upgrader and is
// named (Foreign).
Take take_lock_undo(int key, const char *name)
{
    for (int attempt = 0; attempt < LOCK_TAKE_TRIES; ++attempt) {
        if (semctrl_trylock_undo(key) == 0)
            return Take::Taken;
        pid_t holder = 0;
        const int held = semctrl_holder(key, &holder);
        if (held == 0)
            continue;  // given back in between
        if (held < 0 || holder <= 0)
            return Take::Busy;
        const uid_t root = 0;
        const int who = semctrl_process_user(holder, &root, 1);
        if (who == SEMCTRL_PROCESS_ENDED) {
            if (semctrl_adopt(key) != 0)
                continue;  // taken or given back in between
            log_error("%s was held by pid %d, which has ended: taken over\n", name,
                      static_cast<int>(holder));
            return Take::Taken;
        }
        if (who == SEMCTRL_PROCESS_OTHER) {
            log_error("%s is held by pid %d, a process of another user than root: not an "
                      "upgrader\n",
                      name, static_cast<int>(holder));
            return Take::Foreign;
        }
        return Take::Busy;
    }
    return Take::Busy;
}


// Takes the process lock of the start path. Returns Taken when the run goes
// on; Busy when it must end at once with 0 (another upgrader holds the lock,
// or a start path that is neither the installed program nor the tool);
// Foreign when another user's process holds it (the caller reports it).
Take take_process_lock(const char *program_path)
{
    if (strcmp(program_path, UPGRADER_INSTALLED_PATH) == 0) {
        run.process_semid = semctrl_get(SEM_KEY_UPGRADER_PROCESS);
        if (run.process_semid < 0)
            log_error("get upgrader_process failed!\n");
        log_debug("wait lock upgrader_process\n");
        const Take take = take_lock_undo(SEM_KEY_UPGRADER_PROCESS, "upgrader_process");
        if (take != Take::Taken) {
            log_error("lock upgrader_process failed\n");
            run.process_semid = -1;  // nothing of it to give back
            return take;
        }
        log_debug("locked upgrader_process\n");
        return Take::Taken;
    }
    if (strncmp(program_path, UPGRADER_TOOL_PATH_PREFIX, TOOL_PATH_PREFIX_LENGTH) == 0) {
        if (semctrl_get(SEM_KEY_UPGRADER_TOOL_PROCESS) < 0)
            log_error("get upgrader_tool_process failed!\n");
        log_debug("wait lock upgrader_tool_process\n");
        const Take take = take_lock_undo(SEM_KEY_UPGRADER_TOOL_PROCESS, "upgrader_tool_process");
        if (take != Take::Taken) {
            log_error("lock upgrader_tool_process failed\n");
            return take;
        }
        run.process_semid = -1;
        run.tool_lock_taken = true;
        // The handover made this very process (the one it started) the
        // holder of upgrader_process, with undo.
        pid_t holder = 0;
        run.handed_lock_owned =
            semctrl_holder(SEM_KEY_UPGRADER_PROCESS, &holder) == 1 && holder == getpid();
        log_debug("locked upgrader_tool_process\n");
        return Take::Taken;
    }
    log_debug("upgrader path error\n");
    return Take::Busy;
}

// Buffer mode: the image buffer's lock, taken as its producer takes it.
// Waits while a process of root or the downloader's user holds it; takes it
// over from a holder that has ended. Returns 0 when taken (or, as before,
// when the set cannot be looked at and the plain wait has returned);
// RUN_FAILED_LOCK_FOREIGN after its line when another user's process holds it.
int take_memory_lock()
{
    const uid_t users[2] = {0, DOWNLOADER_UID};
    for (;;) {
        if (semctrl_trylock(SEM_KEY_MEMORY) == 0)
            return 0;
        pid_t holder = 0;
        const int held = semctrl_holder(SEM_KEY_MEMORY, &holder);
        if (held == 0)
            continue;  // given back in between
        if (held < 0) {
            (void)semctrl_lock(SEM_KEY_MEMORY);  // waits as long as it takes
            return 0;
        }
        const int who = holder > 0 ? semctrl_process_user(holder, users, 2) : -1;
        if (who == SEMCTRL_PROCESS_ENDED) {
            if (semctrl_take_over(SEM_KEY_MEMORY) != 0)
                continue;
            log_error("memory_semid was held by pid %d, which has ended: taken over\n",
                      static_cast<int>(holder));
            return 0;
        }
        if (who == SEMCTRL_PROCESS_OTHER) {
            log_error("memory_semid is held by pid %d, a process of another user than root or "
                      "the downloader (uid %u): not waited for\n",
                      static_cast<int>(holder), static_cast<unsigned>(DOWNLOADER_UID));
            return RUN_FAILED_LOCK_FOREIGN;
        }
        // The producer fills the buffer: wait for it, looking at the holder
        // again now and then.
        if (semctrl_lock_timed(SEM_KEY_MEMORY, MEMORY_LOCK_LOOK_MS) == 0)
            return 0;
    }
}

// File mode: a private copy-on-write mapping of the whole package file.
// Nothing writes it (heads are decrypted in the flasher's block buffer), and
// it still shows later changes of the file: only the verification's pass
// reads it, and the flasher checks every block it copies. The file and the
// mapping are close-on-exec: shell commands and a started tool inherit
// neither. Returns false after the error line (the caller cleans up).
bool map_rom_file(const char *path)
{
    run.rom_fd = open(path, O_RDWR | O_CLOEXEC);
    if (run.rom_fd < 0) {
        log_error("%s File open failed!\n", path);
        return false;
    }
    struct stat st{};
    if (fstat(run.rom_fd, &st) != 0 || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
        log_error("memory map failed!\n");
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, run.rom_fd, 0);
    if (p == MAP_FAILED) {
        log_error("memory map failed!\n");
        return false;
    }
    run.mapping = p;
    run.mapping_len = size;
    run.image = static_cast<uint8_t *>(p);
    run.image_len = size;
    log_debug("start:%x \n", address_word(p));
    return true;
}

// Buffer mode, after the image-buffer lock. Returns 0 when the image is
// there, else the failure ID to report (run.state_value set).
int attach_image_buffer()
{
    void *segment = upgrade_shm_attach();
    if (segment == nullptr)
        return RUN_FAILED_NO_SEGMENT;
    // The verification and the flasher get the image's length: the segment
    // less its 8-byte prefix. A segment whose size cannot be known is not used.
    size_t size = 0;
    if (upgrade_shm_size(segment, &size) != 0 || size < SHM_IMAGE_OFFSET) {
        log_error("image buffer size unknown\n");
        return RUN_FAILED_NO_SEGMENT;
    }
    // Anyone may create a segment under the fixed keys before the
    // downloader does. Where signatures are required only the downloader's
    // (or root's) is used.
    uid_t creator = 0;
    uid_t owner = 0;
    (void)upgrade_shm_users(segment, &creator, &owner);  // known: the size is
    const auto trusted = [](uid_t uid) { return uid == 0 || uid == DOWNLOADER_UID; };
    if (!trusted(creator) || !trusted(owner)) {
        if (rom_check_requires_signature()) {
            log_error("the image buffer was created by uid %u and is owned by uid %u, not by root "
                      "or the downloader (uid %u): not used\n",
                      static_cast<unsigned>(creator), static_cast<unsigned>(owner),
                      static_cast<unsigned>(DOWNLOADER_UID));
            return RUN_FAILED_SEGMENT_FOREIGN;
        }
        log_warning("the image buffer is another user's: created by uid %u, owned by uid %u "
                    "(the downloader is uid %u)\n",
                    static_cast<unsigned>(creator), static_cast<unsigned>(owner),
                    static_cast<unsigned>(DOWNLOADER_UID));
    }
    log_debug("mem_addr:0x%x\n", address_word(segment));
    const uint32_t state = upgrade_shm_get_state(segment);
    if (state == SHM_STATE_FAILED || state == SHM_STATE_FAILED_ALT) {
        log_info("upgrader_state is failed\n");
        run.state_value = state;
        return RUN_FAILED_NO_IMAGE;
    }
    run.state_value = state;
    run.image = upgrade_shm_data(segment);
    run.image_len = size - SHM_IMAGE_OFFSET;
    log_debug("rom_addr:%x\n", address_word(run.image));
    return 0;
}

int complete()
{
    // A failed removal does not stop the reboot.
    (void)system_ex(REMOVE_CONFIG_COMMAND, REMOVE_CONFIG_LIMIT_S, REMOVE_CONFIG_RETRIES);
    pause_s(BEFORE_REBOOT_PAUSE_S);
    reboot_device();
    pause_s(REBOOT_REFUSED_PAUSE_S);
    (void)CloseWatchDog(WATCHDOG_REBOOT_REFUSED);
    return 0;
}

}  // namespace

void upgrade_run_create_ui()
{
    run.ui = new CBasicUI();
}

void upgrade_run_prepare()
{
    memset(&run.env_table, 0, sizeof(run.env_table));
    (void)ipc_set_own_id(IPC_ID_UPGRADER);
}

int upgrade_run_early_exit(int value)
{
    (void)ipc_unregister();
    log_close();
    delete run.ui;
    run.ui = nullptr;
    return value;
}

int upgrade_run(int argc, char **argv)
{
    run.rom_fd = -1;
    run.process_semid = -1;
    run.memory_semid = -1;

    run.cfg_semid = semctrl_get(SEM_KEY_SAVE_FILE);
    if (run.cfg_semid < 0)
        log_error("SEM_KEY_SAVE_FILE get failed! Is save mode?\n");
    log_debug("cfg_semid:%x\n", static_cast<unsigned>(run.cfg_semid));

    if (argc != 1 && argc != 2) {
        log_info("arg error please check!");
        return -1;
    }
    run.file_mode = argc == 2;
    const char *rom_path = run.file_mode ? argv[1] : nullptr;

    broadcast_state(UPGRADE_STATE_UPGRADING);
    pause_s(BROADCAST_PAUSE_S);
    save_lock_wait();

    if (killapps() != 0) {
        broadcast_state(UPGRADE_STATE_KILLAPPS_FAILED);
        return report(0, RUN_FAILED_KILLAPPS);
    }
    log_error("############# kill all app ###############");
    pause_s(KILL_ALL_PAUSE_S);

    if (run.ui->Init() < 0) {
        log_error("BasicUI init failed!\n");
        return upgrade_run_early_exit(0);
    }
    run.ui->PrintVersion();

    if (run.file_mode && access(rom_path, F_OK) != 0) {
        log_error("/testK38.rom isnot exist !\n");
        return report(0, RUN_FAILED_NO_IMAGE);
    }

    bool watchdog_off = false;
    for (int i = 0; i < WATCHDOG_OFF_TRIES && !watchdog_off; ++i)
        watchdog_off = CloseWatchDog(WATCHDOG_OFF) == 0;
    if (!watchdog_off)
        return report(0, RUN_FAILED_WATCHDOG);

    // argv[0] is there: argc is 1 or 2.
    const Take take = take_process_lock(argv[0]);
    if (take == Take::Foreign)
        return report(0, RUN_FAILED_LOCK_FOREIGN);
    if (take != Take::Taken)
        return 0;

    if (run.file_mode) {
        if (!map_rom_file(rom_path)) {
            clean_up();
            return report(0, RUN_FAILED_IMAGE_OR_FLASH);
        }
    } else {
        run.memory_semid = semctrl_get(SEM_KEY_MEMORY);
        if (run.memory_semid < 0)
            log_error("get memory_semid failed!\n");
        log_debug("wait lock memory_semid\n");
        // The wait lasts as long as the producer holds the buffer.
        int failure = take_memory_lock();
        if (failure != 0) {
            clean_up();
            return report(0, failure);
        }
        log_debug("locked memory_semid");
        failure = attach_image_buffer();
        if (failure != 0) {
            clean_up();
            return report(run.state_value, failure);
        }
    }

    const int result = rom_pack_check(run.image, run.image_len, &run.env_table, &run.package);
    if (result == UPD_MSG_ROM_VERSION_SAME) {
        run.same_version = true;
    } else if (result >= 0) {
        run.same_version = false;
    } else {
        log_error("rom pack check failed! ID:%d\n", result);
        broadcast_state(UPGRADE_STATE_CHECK_FAILED);
        pause_s(BROADCAST_PAUSE_S);
        clean_up();
        return report(run.state_value, result);
    }

    broadcast_state(UPGRADE_STATE_UPGRADING);
    pause_s(BROADCAST_PAUSE_S);
    save_lock_wait();

    if (killapps() != 0) {
        broadcast_state(UPGRADE_STATE_KILLAPPS_FAILED);
        clean_up();
        return report(run.state_value, RUN_FAILED_KILLAPPS);
    }

    // upgrader_process passes to the tool's process, which makes itself its
    // holder with undo before the tool starts: this run lets its own undo
    // go first (the lock stays held, by this process while it runs), and
    // takes it back when no tool is started.
    const bool passing = run.process_semid > 0 && semctrl_keep(SEM_KEY_UPGRADER_PROCESS) == 0;
    const int handover = upgrader_tool_check(argv[0], rom_path, &run.package);
    if (handover == 0) {
        log_debug("upgrader_tool_check /tmp/upgrader_tool exist\n");
        // The tool takes the image buffer next; everything else stays as it
        // is until this process ends.
        if (!run.file_mode)
            (void)semctrl_unlock(SEM_KEY_MEMORY);
        return 0;
    }
    if (passing && semctrl_adopt(SEM_KEY_UPGRADER_PROCESS) != 0 &&
        semctrl_trylock_undo(SEM_KEY_UPGRADER_PROCESS) != 0)
        run.process_semid = -1;  // a failed start's process gave it back; another took it since
    if (handover == TOOL_START_FAILED) {
        clean_up();
        return report(run.state_value, RUN_FAILED_TOOL_START);
    }
    if (result == UPD_RET_TOOL_EXTRACTED) {
        // The walk stopped at the tool, which is not started: this run does
        // the upgrade, with what follows the tool partition.
        const int rest =
            rom_pack_check_rest(run.image, run.image_len, &run.env_table, &run.package);
        if (rest < 0 && rest != UPD_MSG_ROM_VERSION_SAME) {
            log_error("rom pack check failed! ID:%d\n", rest);
            broadcast_state(UPGRADE_STATE_CHECK_FAILED);
            pause_s(BROADCAST_PAUSE_S);
            clean_up();
            return report(run.state_value, rest);
        }
        run.same_version = rest == UPD_MSG_ROM_VERSION_SAME;
    }

    if (run.same_version) {
        for (int p = SAME_VERSION_FIRST; p <= SAME_VERSION_LAST; p += SAME_VERSION_STEP) {
            (void)run.ui->SetUpgradingProgressBar(p);
            pause_s(SAME_VERSION_STEP_PAUSE_S);
        }
        (void)run.ui->SetUpgradingProgressBar(PROGRESS_DONE);
        return complete();
    }

    (void)CloseWatchDog(WATCHDOG_FLASHING);
    (void)run.ui->SetUpgradingProgressBar(PROGRESS_FLASHING_START);
    const int burned = burn_partitions(run.image, run.image_len, &run.env_table, &run.package, run.ui);
    if (burned < 0) {
        log_error("burn flash failed!\n");
        clean_up();
        return report(run.state_value, RUN_FAILED_IMAGE_OR_FLASH);
    }
    (void)run.ui->SetUpgradingProgressBar(PROGRESS_DONE);
    log_info("rom upgrader completed5!\n");
    return complete();
}
