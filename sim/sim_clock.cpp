#include "sim/sim_clock.h"

#include "sim/helper_paths.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sim {

std::string clock_create(const std::string &root, const std::string &library, bool fast)
{
    const std::string dir = root + simclock::CLOCK_DIR;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + dir + ": " + strerror(errno);
    const std::string path = dir + "/clock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot create " + path + ": " + strerror(errno);
    // A file of zeros: offset 0, no pause in progress; then the mode.
    bool made = ftruncate(fd, sizeof(simclock::ClockState)) == 0;
    if (made && fast) {
        void *p = mmap(nullptr, sizeof(simclock::ClockState), PROT_READ | PROT_WRITE, MAP_SHARED,
                       fd, 0);
        made = p != MAP_FAILED;
        if (made) {
            static_cast<simclock::ClockState *>(p)->fast.store(1);
            (void)munmap(p, sizeof(simclock::ClockState));
        }
    }
    (void)close(fd);
    if (!made)
        return "cannot set up " + path;
    std::error_code ec;
    std::filesystem::copy_file(library, dir + "/simclock.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return "cannot copy " + library + ": " + ec.message();
    return "";
}

ClockReport clock_report(const std::string &root)
{
    ClockReport r;
    const std::string path = root + simclock::CLOCK_DIR + "/clock";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r;
    void *p = mmap(nullptr, sizeof(simclock::ClockState), PROT_READ, MAP_SHARED, fd, 0);
    (void)close(fd);
    if (p == MAP_FAILED)
        return r;
    const auto *s = static_cast<const simclock::ClockState *>(p);
    r.present = true;
    // Nanoseconds to seconds: an offset_ns of 2500000000 gives 2.5.
    r.offset_s = static_cast<double>(s->offset_ns.load()) / 1e9;
    r.skipped = s->skipped.load();
    r.waited = s->waited.load();
    (void)munmap(p, sizeof(simclock::ClockState));
    return r;
}

std::string clock_library_path()
{
    return library_path("simclock.so");
}

}  // namespace sim
