// Where the programs and preload libraries that a device sandbox installs
// are found (sim/helper_paths.h).
#include "sim/helper_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace sim {

namespace {

bool is_dir(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the programs and preload libraries that a sandbox installs live, found
// once at start-up from the running program's own place (a sandbox's child
// after pivot_root no longer sees the host's /proc):
//  - UPGRADER_LIBEXEC_DIR in the environment, when set: everything there;
//  - installed: <bindir>/<UPGRADER_LIBEXEC_REL> (the package's libexec
//    directory) holds the device program and the libraries, the host tools
//    sit beside the running program;
//  - a build tree: programs beside the running program, libraries in ../lib.
struct HelperDirs {
    std::string programs;   // searched first
    std::string fallback;   // then here (the running program's directory)
    std::string libraries;
};

HelperDirs find_helper_dirs()
{
    HelperDirs d;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = ".";
    if (n > 0) {
        self[n] = '\0';
        dir = self;
        std::string::size_type slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    }
    d.fallback = dir;
    const char *env = getenv("UPGRADER_LIBEXEC_DIR");
    if (env != nullptr && env[0] != '\0') {
        d.programs = env;
        d.libraries = env;
    } else if (is_dir(dir + "/" + UPGRADER_LIBEXEC_REL)) {
        d.programs = dir + "/" + UPGRADER_LIBEXEC_REL;
        d.libraries = d.programs;
    } else {
        d.programs = dir;
        d.libraries = dir + "/../lib";
    }
    return d;
}

const HelperDirs &helper_dirs()
{
    static const HelperDirs dirs = find_helper_dirs();
    return dirs;
}

// Found before main, while /proc is still the host's.
[[maybe_unused]] const HelperDirs &g_helper_dirs_at_start = helper_dirs();

}  // namespace

std::string build_path(const std::string &name)
{
    const HelperDirs &d = helper_dirs();
    if (name.empty())
        return d.programs + "/";
    std::string first = d.programs + "/" + name;
    if (d.programs == d.fallback || access(first.c_str(), F_OK) == 0)
        return first;
    std::string second = d.fallback + "/" + name;
    return access(second.c_str(), F_OK) == 0 ? second : first;
}

std::string library_path(const std::string &name)
{
    return helper_dirs().libraries + "/" + name;
}

}  // namespace sim
