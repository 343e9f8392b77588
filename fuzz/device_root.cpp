#include "device_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr int MTD_BLOCK_DEVICES = 14;

bool fail(std::string *error, const std::string &what)
{
    *error = what + ": " + strerror(errno);
    return false;
}

bool write_whole(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

bool make_dirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Maps root in a new user namespace to the caller, for runs without root.
bool enter_user_namespace(std::string *error)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return fail(error, "unshare(user, mount)");
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return fail(error, "user namespace maps");
    return true;
}

bool bind(const std::string &from, const std::string &to, bool readonly, std::string *error)
{
    struct stat st {
    };
    if (stat(from.c_str(), &st) != 0)
        return fail(error, "stat " + from);
    if (S_ISDIR(st.st_mode) ? !make_dirs(to) : !write_whole(to, ""))
        return fail(error, "mount point " + to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(error, "bind " + from);
    if (readonly && mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                          nullptr) != 0)
        return fail(error, "read-only " + to);
    return true;
}

// The folders the fuzzer reads and writes: those of every path among the
// arguments (corpus folders, the values of -artifact_prefix=, -dict=, and the
// -features_dir=, -stop_file= and -seed_inputs=@ of fork mode's inner runs),
// the working folder and the program's folder. A value that names nothing is taken as a prefix.
std::vector<std::string> fuzzer_paths(int argc, char **argv)
{
    std::vector<std::string> paths;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
        paths.push_back(cwd);
    // The program's own folder: the symbolizer of a sanitizer report reads the program.
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        if (!dir.empty())
            paths.push_back(dir);
    }
    for (int i = 1; i < argc; ++i) {
        std::string path = argv[i];
        if (path[0] == '-') {
            const size_t eq = path.find('=');
            path = eq == std::string::npos ? "" : path.substr(eq + 1);
        }
        if (!path.empty() && path[0] == '@')
            path.erase(0, 1);
        if (path.empty())
            continue;
        struct stat st {
        };
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            const size_t slash = path.rfind('/');
            path = slash == std::string::npos ? "." : path.substr(0, slash);
        }
        char real[PATH_MAX];
        if (!path.empty() && realpath(path.c_str(), real) != nullptr && strcmp(real, "/") != 0)
            paths.push_back(real);
    }
    return paths;
}

}  // namespace

bool device_root_enter(int argc, char **argv, std::string *error)
{
    const std::vector<std::string> fuzzer = fuzzer_paths(argc, argv);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return fail(error, "getcwd");

    if (geteuid() == 0 ? unshare(CLONE_NEWNS) != 0 : !enter_user_namespace(error))
        return error->empty() ? fail(error, "unshare(mount)") : false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, "make / private");

    // The new root is a tmpfs over a folder every system has, so that
    // nothing is created on the host. A process started inside a device root
    // (fork mode's inner runs) makes its own root there, from the same host
    // folders.
    const bool nested = access("/hostproc/self", F_OK) == 0;
    const std::string host_proc = nested ? "/hostproc" : "/proc";
    const std::string root = access("/mnt", F_OK) == 0 ? "/mnt" : "/tmp";
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return fail(error, "tmpfs");

    bool ok = bind("/usr", root + "/usr", true, error) && bind("/etc", root + "/etc", true, error);
    for (const char *link : {"bin", "lib", "lib64", "sbin"})
        ok = ok && symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str()) == 0;
    for (const char *dir : {"/tmp/bin", "/app", "/config", "/data", "/var", "/dev", "/hostproc",
                            "/proc/misc_vq0", "/mnt"})
        ok = ok && make_dirs(root + dir);
    for (const char *tool : {"cat", "touch", "chmod"})
        ok = ok && symlink((std::string("/usr/bin/") + tool).c_str(),
                           (root + "/tmp/bin/" + tool).c_str()) == 0;
    for (const char *dev : {"/dev/null", "/dev/zero", "/dev/urandom"})
        ok = ok && bind(dev, root + dev, false, error);
    for (int n = 0; n < MTD_BLOCK_DEVICES; ++n)
        ok = ok && write_whole(root + "/dev/mtdblock" + std::to_string(n), "");
    ok = ok && bind(host_proc, root + "/hostproc", false, error) &&
         symlink("/hostproc/self", (root + "/proc/self").c_str()) == 0 &&
         symlink("/hostproc/thread-self", (root + "/proc/thread-self").c_str()) == 0 &&
         // LeakSanitizer's last check reads /proc/<pid>/task.
         symlink(("/hostproc/" + std::to_string(getpid())).c_str(),
                 (root + "/proc/" + std::to_string(getpid())).c_str()) == 0;
    for (const std::string &path : fuzzer)
        ok = ok && bind(path, root + path, false, error);
    if (!ok)
        return error->empty() ? fail(error, "device root") : false;

    if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir(cwd) != 0)
        return fail(error, "chroot");
    return true;
}

bool device_root_write(const std::string &path, const std::string &content)
{
    const size_t slash = path.rfind('/');
    return (slash == 0 || make_dirs(path.substr(0, slash))) && write_whole(path, content);
}
