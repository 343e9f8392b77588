/*
 * Runs a shell script in a qemu guest and turns the way the guest ended into a VmResult. The
 * constructor makes a private run directory with a share inside it, and a failure there is kept in
 * error_ for boot() to report. boot() writes the script into the share, assembles a qemu command
 * line under timeout, forks it with its output going to a log file, and waits. The verdict then
 * comes from two sources: the exit code of timeout and the status file left in the share. The
 * destructor removes the run directory, so results must be read while the Vm object lives.
 */
#include "vm/vm_runner.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vmtest {

namespace {

// An unreadable file and an empty one both give "", which boot() relies on when it looks for the
// status file.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// nftw callback. Returning 0 even after a failed removal keeps the walk going, so one stubborn
// entry does not leave the rest behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path);
    return 0;
}

bool is_file(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string VmResult::describe() const
{
    std::string how;
    switch (kind) {
    case Ran:
        how = "the script exited with status " + std::to_string(status);
        break;
    case Hung:
        how = "the VM did not power off within its time limit and was ended";
        break;
    case NoScript:
        how = "the VM ended without running the script to its end";
        break;
    case Error:
        how = "the VM could not be started";
        break;
    }
    return how + "\n--- console ---\n" + console + "--- end of console ---";
}

// Any arch other than "armhf" gets the host build's directory.
std::string program_dir(const std::string &arch)
{
    std::string dir = arch == "armhf" ? UPGRADER_ARMHF_BIN_DIR : UPGRADER_BIN_DIR;
    struct stat st{};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : "";
}

Vm::Vm(std::string arch) : arch_(std::move(arch))
{
    const std::string runs = std::string(UPGRADER_VM_IMAGE_DIR) + "/runs";
    (void)mkdir(runs.c_str(), 0755);
    std::string tmpl = runs + "/vm-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        error_ = "mkdtemp " + tmpl + ": " + strerror(errno);
        return;
    }
    // Set before the share is made, so the destructor cleans up even when that mkdir fails.
    dir_ = path.data();
    share_ = dir_ + "/share";
    if (mkdir(share_.c_str(), 0777) != 0)
        error_ = "mkdir " + share_ + ": " + strerror(errno);
}

Vm::~Vm()
{
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links out of the run directory.
    if (!dir_.empty() && getenv("UPGRADER_VM_KEEP") == nullptr)
        (void)nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool Vm::write(const std::string &name, const std::string &content, mode_t mode) const
{
    const std::string path = share_ + "/" + name;
    // The mode counts only when the file is created, and the umask applies; rewriting an existing
    // file keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

std::string Vm::read(const std::string &name) const
{
    return slurp(share_ + "/" + name);
}

VmResult Vm::boot(const std::string &script, int timeout_s)
{
    // The kind starts as Error, so the early returns below only have to put their reason into
    // console.
    VmResult result;
    const std::string images = std::string(UPGRADER_VM_IMAGE_DIR) + "/" + arch_;
    const std::string kernel = images + "/kernel";
    const std::string initramfs = images + "/initramfs.cpio.gz";
    const std::string programs = program_dir(arch_);
    if (!ok() || !is_file(kernel) || !is_file(initramfs) || programs.empty()) {
        result.console = !ok() ? error_ + "\n"
                         : programs.empty()
                             ? "no programs built for " + arch_ + "\n"
                             : "no VM image in " + images + " (built with the tests)\n";
        return result;
    }
    if (!write("run.sh", script, 0755)) {
        result.console = "cannot write " + share_ + "/run.sh\n";
        return result;
    }
    (void)unlink((share_ + "/status").c_str());

    // timeout sends SIGTERM after timeout_s seconds and SIGKILL 5 seconds later if qemu is still
    // there.
    std::vector<std::string> args = {"timeout", "-k", "5", std::to_string(timeout_s)};
    // panic=-1 makes a panicking kernel reboot at once, and -no-reboot below turns that into
    // qemu's exit, so a crashed guest ends early instead of using up the time limit.
    std::string append = "quiet panic=-1 oops=panic vm.ro=bin:" + programs;
    if (arch_ == "armhf") {
        args.insert(args.end(), {"qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"});
        append = "console=ttyAMA0 " + append;
    } else {
        args.insert(args.end(), {"qemu-system-x86_64", "-accel", "tcg"});
        // Under emulation on a busy host the kernel's check of the IO-APIC
        // timer can miss its ticks and panic the boot ("IO-APIC + timer
        // doesn't work"): the check is skipped, as virtual machines do.
        append = "console=ttyS0 no_timer_check " + append + " vm.ro=usr:/usr";
    }
    args.insert(args.end(), {"-m", "256", "-smp", "1", "-nodefaults", "-nographic", "-serial",
                             "stdio", "-monitor", "none", "-no-reboot", "-kernel", kernel,
                             "-initrd", initramfs, "-append", append});
    // The shares: the run's directory, the programs and (x86_64) the host's
    // /usr, each a virtio 9p device (on the PCI bus; on ARM's virt machine
    // memory-mapped).
    const std::string device = arch_ == "armhf" ? "virtio-9p-device" : "virtio-9p-pci";
    // The tag joins the two halves of a share and is also the name the guest mounts it by; "bin"
    // and "usr" must match the vm.ro= entries above.
    auto share = [&](const std::string &tag, const std::string &path, bool readonly) {
        args.push_back("-fsdev");
        args.push_back("local,id=" + tag + ",path=" + path + ",security_model=none" +
                       (readonly ? ",readonly=on" : ""));
        args.push_back("-device");
        args.push_back(device + ",fsdev=" + tag + ",mount_tag=" + tag);
    };
    share("share", share_, false);
    share("bin", programs, true);
    if (arch_ != "armhf")
        share("usr", "/usr", true);

    const std::string console_path = dir_ + "/console.log";
    int console_fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (console_fd < 0) {
        result.console = "cannot create " + console_path + "\n";
        return result;
    }
    // These pointers refer to the strings in args, which must not change from here until execvp.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits the stdio buffers; emptied here, they cannot carry earlier test output
    // into the console log.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // When the test ends early, timeout hands the SIGTERM on to qemu.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The serial port is on stdio, so without this qemu would read the test's own input.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(console_fd, 1);
        dup2(console_fd, 2);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; descriptor 2 is the console log by now, so the message
        // ends up in the result.
        fprintf(stderr, "cannot start %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(console_fd);
    if (pid < 0) {
        result.console = std::string("fork: ") + strerror(errno) + "\n";
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.console = slurp(console_path);
    // A death by signal is mapped as shells do it: SIGKILL (9) gives 137, the same code timeout
    // returns after its own SIGKILL. 124 means that SIGTERM was enough.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 124 || code == 137) {
        result.kind = VmResult::Hung;
        return result;
    }
    // The old status file was removed before the start, so text found here comes from this boot.
    const std::string status_text = read("status");
    // Code 0 with no status means qemu ended normally but the script never finished, as after a
    // guest panic.
    if (code != 0 || status_text.empty()) {
        result.kind = code == 0 ? VmResult::NoScript : VmResult::Error;
        if (code != 0)
            result.console += "qemu ended with status " + std::to_string(code) + "\n";
        return result;
    }
    result.kind = VmResult::Ran;
    result.status = atoi(status_text.c_str());
    return result;
}

}  // namespace vmtest
