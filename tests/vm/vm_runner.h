// Test VMs: a Debian kernel with a busybox initramfs (tests/vm/mkimage.sh),
// booted in qemu under a time limit, one emulated CPU each. The host puts a
// script into the VM's share directory; inside, /init mounts the share at
// /share, runs /share/run.sh, records its exit status and powers off. The
// host's /usr (x86_64) and the build's program directory are shared
// read-only at their host paths, so the test programs run inside unchanged.
// Results come back through the share; the serial console is recorded.
#pragma once

#include <sys/types.h>

#include <string>

namespace vmtest {

struct VmResult {
    enum Kind { Ran, Hung, NoScript, Error };
    Kind kind = Error;
    int status = -1;      // run.sh's exit status (Ran)
    std::string console;  // everything the VM printed on its console
    bool ok() const { return kind == Ran && status == 0; }
    // One line on how the VM ended, then the console log.
    std::string describe() const;
};

class Vm
{
public:
    // arch: "x86_64" or "armhf".
    explicit Vm(std::string arch = "x86_64");
    ~Vm();  // removes the run directory (kept when UPGRADER_VM_KEEP is set)
    Vm(const Vm &) = delete;
    Vm &operator=(const Vm &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &arch() const { return arch_; }

    // Host path of the share (the VM's /share).
    const std::string &share() const { return share_; }
    bool write(const std::string &name, const std::string &content, mode_t mode = 0644) const;
    std::string read(const std::string &name) const;  // "" when missing

    // Boots the VM, which runs script (busybox ash) as /share/run.sh and
    // powers off. A VM still running after timeout_s seconds is ended and
    // reported as Hung.
    VmResult boot(const std::string &script, int timeout_s = 240);

private:
    std::string arch_;
    std::string dir_;
    std::string share_;
    std::string error_;
};

// Directory of the programs built for arch ("" when that build is missing),
// shared into its VMs at the same path.
std::string program_dir(const std::string &arch);

}  // namespace vmtest
