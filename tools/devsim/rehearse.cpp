/*
 * Rehearses a package by starting devsim run as child processes: one uninterrupted run per device
 * description and, with power cuts, one run per cut call and another on the device that cut left.
 * rehearse queues the first runs; its loop then starts children up to a limit, waits for one to
 * end and reads its JSON report, which may queue further runs. Results gather in the Device
 * entries, which only this loop changes, so no locking is needed. When nothing is queued or
 * running, the entries are folded into one report, which rehearse_text turns into plain text.
 */
#include "rehearse.h"

#include <fcntl.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <sodium.h>
#include <toml++/toml.h>

#include "description.h"
#include "inspect.h"
#include "rompack/rom_writer.h"
#include "kept_device.h"
#include "rehearse_judge.h"
#include "simulate.h"

// Handed to every child unchanged, so the runs see the same TMPDIR that tmp_dir reads here.
extern char **environ;

namespace devsim {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One device of the rehearsal, filled in stages. expand_devices sets what the description says,
// rehearse sets dir before the first run is queued, and the end of the uninterrupted run sets
// base, outcome, operations, sweep and the keys of cuts. The cut and repair runs then fill in the
// values of cuts.
struct Device {
    std::string name;
    std::string path;
    json expect;         // null: installed or up_to_date
    bool own_upgrader;   // the description names its device program
    uint64_t flash = 0;  // the bytes of its partitions
    std::string dir;     // DIR/<name>
    json outcome;
    json base;           // the uninterrupted run's report
    // True only when cuts were asked for and the uninterrupted run could be done; without that run
    // there is nothing to compare a repair with.
    bool sweep = false;
    // The number of erase and write calls in the uninterrupted run, which is the highest call that
    // can be cut.
    uint32_t operations = 0;
    // A null value marks a cut whose run or repair is still to be judged, and pending_cuts counts
    // these. Being a map, it lists the cuts in the order of their calls, whatever order the runs
    // ended in.
    std::map<uint32_t, json> cuts;  // by call
    size_t shown_tenths = 0;        // the progress of its sweep said so far, in tenths
};

// The runs follow one from another: the end of a Base queues the Cuts, and a Cut that did cut the
// power queues its Repair.
enum class Kind { Base, Cut, Repair };

// One child process, waiting or running. It refers to its device by index into the devices vector
// and carries all that is needed to start the run and find its report.
struct Job {
    size_t device;
    Kind kind;
    uint32_t at;  // the cut call (Cut, Repair)
    std::vector<std::string> args;
    std::string out;  // the run's JSON report (its stdout)
    // Stays -1 until the child is started, and also when the start failed; the loop takes a
    // running job with a negative pid as one that has already ended.
    pid_t pid = -1;
};

// Seconds on the steady clock, which does not jump when the system time is set. Its zero point is
// arbitrary, so only differences between two calls mean anything.
double now_s()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// The path of the running program, so that the children are the same devsim whatever PATH or the
// current folder is. readlink adds no terminating zero, hence the byte held back in the buffer. An
// empty result makes rehearse stop with an error.
std::string self_exe()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return buf;
}

// Turns the values of --devices into Device entries. A folder stands for the .toml files directly
// in it, and a file is taken whatever its extension. The first value that cannot be used ends the
// call with false and a message, and out may then hold part of the list, so the caller must drop
// it.
bool expand_devices(const std::vector<std::string> &args, std::vector<Device> *out,
                    std::string *error)
{
    std::vector<std::string> files;
    for (const std::string &a : args) {
        std::error_code ec;
        if (fs::is_directory(a, ec)) {
            std::vector<std::string> in_dir;
            for (const fs::directory_entry &e : fs::directory_iterator(a, ec))
                if (e.path().extension() == ".toml")
                    in_dir.push_back(e.path().string());
            if (ec) {
                *error = "cannot read the folder " + a + ": " + ec.message();
                return false;
            }
            if (in_dir.empty()) {
                *error = "the folder " + a + " holds no device description (*.toml)";
                return false;
            }
            // A directory is read in no set order. Sorting keeps the numbering of equal names and
            // the order of the report the same from one rehearsal to the next.
            std::sort(in_dir.begin(), in_dir.end());
            files.insert(files.end(), in_dir.begin(), in_dir.end());
        } else if (fs::is_regular_file(a, ec)) {
            files.push_back(a);
        } else {
            *error = "no such device description or folder: " + a;
            return false;
        }
    }
    // Counts how often each file name has come up, because the name becomes a folder and a line of
    // the report. Given a/dev.toml and b/dev.toml, the first device is called dev and the second
    // dev-2.
    std::map<std::string, int> seen;
    for (const std::string &f : files) {
        Device d;
        d.path = f;
        std::string name = fs::path(f).stem().string();
        const int n = ++seen[name];
        d.name = n == 1 ? name : name + "-" + std::to_string(n);
        sim::DeviceSpec spec;
        if (!load_description(f, &spec, error))
            return false;
        d.own_upgrader = !spec.upgrader.empty();
        // The sum of the partition sizes, from which rehearse estimates the disk that a run takes.
        for (const sim::FlashPartition &p : spec.partitions)
            d.flash += p.size;
        toml::table top = toml::parse_file(f);  // load_description has read it
        // The key is optional. Without it expect stays null, which stands for installed or
        // up_to_date, and a value that check_expect refuses stops the rehearsal before any run.
        if (auto e = top["expect"].value<std::string>()) {
            const std::string wrong = check_expect(*e);
            if (!wrong.empty()) {
                *error = f + ": expect: " + wrong;
                return false;
            }
            d.expect = *e;
        }
        out->push_back(d);
    }
    return true;
}

// Reads a list such as 3,7,3 into the set {3, 7}: a repeated call is cut once and the order typed
// does not matter. An empty item, a 0, stray characters or a number beyond 32 bits refuse the
// whole list, and so does an empty text.
bool parse_cuts(const std::string &text, std::set<uint32_t> *out)
{
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char *end = nullptr;
        const unsigned long v = strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFul)
            return false;
        out->insert(static_cast<uint32_t>(v));
    }
    return !out->empty();
}

// Starts one child and returns its pid, or -1 when it could not be started. args[0] must be a full
// path, because posix_spawn does not search PATH. Standard output goes to the file out and
// standard error to out with .err added, kept apart so that a message cannot spoil the JSON.
pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    std::vector<char *> argv;
    // The pointers borrow the strings of args, which stay in place for the length of the call.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The run's report (its stdout at path); its stderr beside it is removed
// unless the run said something there.
json read_report(const std::string &path)
{
    // The last argument turns off exceptions, so an empty or half-written file gives a discarded
    // value, handled below, and does not end the rehearsal.
    json r = json::parse(read_text(path), nullptr, false);
    if (!r.is_discarded() && r.is_object()) {
        if (read_text(path + ".err").empty())
            (void)unlink((path + ".err").c_str());
        return r;
    }
    std::string said = read_text(path + ".err");
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    // A run on a full disk cannot say so in files on that disk.
    const std::string folder = fs::path(path).parent_path().string();
    struct statvfs fsinfo {};
    // Only a run that said nothing gets this explanation; a message of its own is more exact than
    // the guess from the free space.
    if (said.empty() && statvfs(folder.c_str(), &fsinfo) == 0 && fsinfo.f_bavail == 0)
        said = "the file system of " + folder + " is full: " + strerror(ENOSPC);
    // Has the two fields that a failed run's own report has, so the callers need no separate path
    // for a child that crashed or was never started.
    return {{"exit_code", EXIT_SIM_ERROR},
            {"error", "the run left no report" + (said.empty() ? std::string(" and no message")
                                                                : ": " + said)}};
}

// The disk that the files under path take, each file once (hard links).
uint64_t disk_use(const std::string &path)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t bytes = 0;
    std::error_code ec;
    auto count = [&](const std::string &p) {
        struct stat st {
        };
        // lstat looks at a symbolic link itself and not at its target, which may lie outside the
        // folder. st_blocks counts units of 512 bytes whatever the block size of the file system,
        // so 8 blocks are 4096 bytes, and the holes of a sparse file are not counted. A second
        // name of the same file fails the insert and adds nothing.
        if (lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    };
    count(path);
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        count(it->path().string());
    return bytes;
}

// The CPUs this process may run on.
long usable_cpus()
{
    // The affinity mask is smaller than the number of CPUs online when devsim is confined to some
    // of them. If it cannot be read the online count is used, raised to at least 1 because sysconf
    // may return -1.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

// Bytes of memory available (MemAvailable), 0 when unknown.
uint64_t available_memory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    // Each line is a name, a number in KiB and a unit. The rest of a line that does not match is
    // skipped up to its newline, so that the next name is read from the start of a line.
    while (in >> key >> kib)
        if (key == "MemAvailable:")
            return kib * 1024;
        else
            in.ignore(256, '\n');
    return 0;
}

// The SHA-256 of the file in hex, "" when it cannot be read: which package
// this was, whatever its name.
std::string file_sha256(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // sodium_init returns 1 when it was called before, so only a negative value is a failure. The
    // file may be open by then and has to be closed on this path too.
    if (fd < 0 || sodium_init() < 0) {
        if (fd >= 0)
            close(fd);
        return "";
    }
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    // The file is hashed in pieces of 1 MiB, so the memory needed does not grow with the package.
    std::vector<unsigned char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    close(fd);
    // A read error part of the way gives no hash at all, since the hash of a part would name a
    // package that does not exist.
    if (n < 0)
        return "";
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The high half of the byte comes first: 0xa3 gives the digits at 10 and 3, which are "a3".
    for (unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The package's ROM version as rompack info shows it, null when its header
// cannot be read.
json package_rom_version(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Only the start of the file is read, as the header is all that is wanted. The buffer is then
    // cut to what was really read, so a short file leaves no zero bytes that could pass for header
    // data, and a missing file gives an empty buffer.
    std::vector<uint8_t> head(ROM_HEADER_SIZE_MAX + 12);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const PackageInfo info = inspect_package(head, &rom_built_in_keys());
    if (!info.header_readable)
        return nullptr;
    const json pkg = package_json(info, path);
    return pkg.contains("header") ? pkg["header"].value("rom_version", json()) : json();
}

// The folder for the shared package copy, and the one whose file system rehearse_jobs measures for
// the device roots. An empty TMPDIR counts as unset.
std::string tmp_dir()
{
    const char *tmp = getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}


}  // namespace

// Validator for --jobs in main: an empty result accepts the text. At most nine digits are let
// through, which keeps std::stol from overflowing and throwing. Anything else, a sign included,
// becomes 0 and is refused by the range check.
std::string check_jobs(const std::string &text)
{
    const bool digits = !text.empty() && text.size() <= 9 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::stol(text) : 0;
    if (n < 1 || n > REHEARSE_MAX_JOBS)
        return "N (runs at once) must be a whole number from 1 to " +
               std::to_string(REHEARSE_MAX_JOBS) + ", not " + text;
    return "";
}

// Chooses how many runs go at once when --jobs is not given: the smallest of what the clock
// suggests, what half the available memory holds and what half the free disk holds, but at least
// 1. With roots on tmpfs, 384 MiB of disk and 32 MiB of memory per run make 416 MiB of memory; 8
// GiB available then allow 4096 / 416 = 9 runs, and 4 CPUs on the simulated clock lower that to 8.
int rehearse_jobs(bool fast, uint64_t run_memory, uint64_t run_disk, const std::string &folder)
{
    uint64_t budget = REHEARSE_MAX_JOBS;
    // Device roots on tmpfs take memory, not disk.
    struct statfs tf {
    };
    const std::string tmp = tmp_dir();
    const bool roots_in_memory = statfs(tmp.c_str(), &tf) == 0 && tf.f_type == TMPFS_MAGIC;
    const uint64_t memory = run_memory + (roots_in_memory ? run_disk : 0);
    // An unknown amount of memory, reported as 0, sets no limit. The max with 1 keeps a small
    // machine from ending up with no run at all, which would leave the loop in rehearse waiting
    // for children it never started.
    if (const uint64_t avail = available_memory(); avail != 0 && memory != 0)
        budget = std::min(budget, std::max<uint64_t>(1, avail / 2 / memory));
    // The device roots lie in the temporary folder and the kept devices in the other, so both must
    // have room. A folder that cannot be measured is passed over.
    for (const std::string &where : {tmp, folder}) {
        struct statvfs vf {
        };
        if (run_disk == 0 || where.empty() || statvfs(where.c_str(), &vf) != 0)
            continue;
        // f_bavail counts the blocks open to ordinary users, without the reserve for root, in
        // units of f_frsize.
        const uint64_t free = static_cast<uint64_t>(vf.f_bavail) * vf.f_frsize;
        budget = std::min(budget, std::max<uint64_t>(1, free / 2 / run_disk));
    }
    // The simulated clock makes the CPUs the limit, at two runs for each. On the real clock the
    // start is the maximum, and only memory and disk bring it down.
    const uint64_t wanted = fast ? 2 * static_cast<uint64_t>(usable_cpus()) : REHEARSE_MAX_JOBS;
    return static_cast<int>(std::min(wanted, budget));
}

// Returns the report of the whole rehearsal. If usage_error is set, the result is an empty value
// and nothing was run or created; otherwise the report has exit_code, also when it ends early with
// error. Blocks until the last child has ended.
json rehearse(const RehearseOptions &o, std::string *usage_error)
{
    std::vector<Device> devices;
    if (!expand_devices(o.devices, &devices, usage_error))
        return {};
    std::set<uint32_t> chosen;
    const bool all_cuts = o.power_cut == "all";
    if (!o.power_cut.empty() && !all_cuts && !parse_cuts(o.power_cut, &chosen)) {
        *usage_error = "--power-cut takes all or a list of calls K,K,.. (from 1)";
        return {};
    }
    std::string error;
    // Made only after the command line has passed its checks, so that a mistyped call leaves no
    // folder behind.
    const std::string keep = prepare_keep_dir(o.keep_dir, "devsim-rehearse", o.force, &error);
    const std::string exe = self_exe();
    json r;
    r["report_version"] = 1;
    r["command"] = "rehearse";
    // Stands until the end replaces it, so each early return below already carries a failure
    // status.
    r["exit_code"] = EXIT_SIM_ERROR;
    std::error_code ec;
    r["package"] = {{"file", o.package},
                    {"size", fs::file_size(o.package, ec)},
                    {"rom_version", package_rom_version(o.package)},
                    {"sha256", file_sha256(o.package)}};
    r["clock"] = {{"fast", o.fast}};
    if (keep.empty() || exe.empty()) {
        r["error"] = keep.empty() ? error : "cannot find devsim itself";
        return r;
    }
    // A run takes its device root (the flash; the package is one shared
    // copy) and its kept device (the flash moved there), and a repair run
    // the kept device of its cut besides: three times the flash at most.
    // The processes of a run take some MiB of memory.
    uint64_t flash = 0;
    // The limit on runs at once assumes that every run is on the largest device, because any mix
    // of devices may be running at the same time.
    for (const Device &d : devices)
        flash = std::max(flash, d.flash);
    // For a device with 128 MiB of partitions this is 384 MiB.
    const uint64_t run_disk = 3 * flash;
    const uint64_t run_memory = 32ull << 20;
    const int jobs = o.jobs > 0 ? o.jobs : rehearse_jobs(o.fast, run_memory, run_disk, keep);
    const bool keep_all = !o.keep_dir.empty();
    // One copy of the package beside the device roots, which every run's
    // device gets as a second name instead of a copy of its own (a run
    // that changes it fails).
    std::string copy_dir = tmp_dir() + "/devsim-rehearse-package-XXXXXX", package_copy;
    // mkdtemp replaces the six X in place, so it needs the writable buffer of the string. A
    // failure here or in the copy does not stop the rehearsal: package_copy stays empty,
    // --package-copy is left out, and the runs take the package itself.
    if (mkdtemp(&copy_dir[0]) != nullptr) {
        package_copy = copy_dir + "/" + fs::path(o.package).filename().string();
        if (!fs::copy_file(o.package, package_copy, ec))
            package_copy.clear();
    } else {
        copy_dir.clear();
    }
    r["jobs"] = jobs;
    r["keep"] = keep;
    const double t0 = now_s();

    std::deque<Job> queue;
    // Queues one run and starts nothing. The arguments are options of devsim run in main.cpp, the
    // hidden ones included, so the two must be changed together. kept matters only to a Repair,
    // which boots the device that its cut left there.
    auto run_job = [&](size_t d, Kind kind, uint32_t at, const std::string &kept) {
        Device &dev = devices[d];
        Job j;
        j.device = d;
        j.kind = kind;
        j.at = at;
        // The tag names both the report and the kept folder. Cutting call 17 gives cut-17.json
        // beside the folder cut-17, and its repair gives repair-17 in the same way; the code that
        // judges a repair builds these names again.
        const std::string tag = kind == Kind::Base  ? "base"
                                : kind == Kind::Cut ? "cut-" + std::to_string(at)
                                                    : "repair-" + std::to_string(at);
        j.out = dev.dir + "/" + tag + ".json";
        j.args = {exe, "run", o.package, "--device", dev.path, "--json", "--quiet", "--keep",
                  dev.dir + "/" + tag};
        if (o.fast)
            j.args.push_back("--fast");
        if (!package_copy.empty())
            j.args.insert(j.args.end(), {"--package-copy", package_copy});
        // The cuts and repairs take the uninterrupted run's verification.
        j.args.insert(j.args.end(), {kind == Kind::Base ? "--plan-out" : "--plan-in",
                                     dev.dir + "/plan.bin"});
        if (!o.upgrader.empty())
            j.args.insert(j.args.end(), {"--upgrader", o.upgrader});
        // The number of the call is also the seed, so each cut leaves its own damage and yet the
        // same damage when it is run again.
        if (kind == Kind::Cut)
            j.args.insert(j.args.end(), {"--power-cut", std::to_string(at), "--seed",
                                         std::to_string(at)});
        if (kind == Kind::Repair)
            j.args.insert(j.args.end(), {"--kept-device", kept});
        // A repair goes first: it frees the flash its cut left, so that no
        // more cuts wait on disk than runs go at once.
        if (kind == Kind::Repair)
            queue.push_front(j);
        else
            queue.push_back(j);
    };
    for (size_t d = 0; d < devices.size(); ++d) {
        devices[d].dir = keep + "/" + devices[d].name;
        // Has to exist before the run starts, because spawn opens the child's output files in it.
        fs::create_directories(devices[d].dir, ec);
        run_job(d, Kind::Base, 0, "");
    }

    // Without --keep a device's runs go once it is judged, unless a cut of
    // it was not repaired: then its uninterrupted run stays beside them.
    auto finish_device = [&](const Device &dev) {
        bool all_repaired = true;
        // An entry with nothing kept, such as a call beyond the last one, does not hold the folder
        // back.
        for (const auto &[at, c] : dev.cuts)
            all_repaired = all_repaired && (c["status"] == "repaired" || c["kept"].is_null());
        // No run of this device is left to read the verification's record. It goes even with
        // --keep.
        fs::remove(dev.dir + "/plan.bin", ec);
        if (!keep_all && all_repaired)
            fs::remove_all(dev.dir, ec);
        if (!o.live)
            return;
        std::string line = "devsim: " + dev.name + ": " + dev.outcome["kind"].get<std::string>();
        if (dev.sweep) {
            size_t bad = 0;
            for (const auto &[at, c] : dev.cuts)
                bad += c["status"] != "repaired";
            line += ", " + std::to_string(dev.cuts.size()) + " cuts, " + std::to_string(bad) +
                    " not repaired";
        }
        fprintf(stderr, "%s\n", line.c_str());
    };
    // Counts the null entries of cuts. A device is finished when this reaches 0, which is also so
    // from the start when it has no cuts.
    auto pending_cuts = [&](const Device &dev) {
        size_t n = 0;
        for (const auto &[at, c] : dev.cuts)
            n += c.is_null();
        return n;
    };

    // The commands that make a cut and its repair run again as the
    // rehearsal made them (the same seed: the damage a cut leaves depends
    // on it), kept in two new folders of the current one.
    auto reproduce = [&](const Device &dev, uint32_t at) {
        // --fast and --upgrader are repeated in both commands, since the damage and the repair
        // depend on the program and its clock. For call 17 the first command keeps cut-17 and the
        // second boots it and keeps repair-17.
        std::string common = "devsim run " + o.package + " --device " + dev.path;
        if (o.fast)
            common += " --fast";
        if (!o.upgrader.empty())
            common += " --upgrader " + o.upgrader;
        const std::string k = std::to_string(at);
        return common + " --power-cut " + k + " --seed " + k + " --keep cut-" + k + "; " + common +
               " --kept-device cut-" + k + " --keep repair-" + k;
    };

    std::vector<Job> running;
    // Both conditions are needed: with an empty queue a child that is still running may queue cuts
    // or a repair when it ends.
    while (!queue.empty() || !running.empty()) {
        while (!queue.empty() && static_cast<int>(running.size()) < jobs) {
            Job j = queue.front();
            queue.pop_front();
            j.pid = spawn(j.args, j.out);
            running.push_back(j);
        }
        int status = 0;
        pid_t pid = -1;
        // A run that could not be started ends at once (it left no report).
        const auto failed = std::find_if(running.begin(), running.end(),
                                         [](const Job &j) { return j.pid < 0; });
        if (failed == running.end()) {
            // Waits for whichever child ends first. The wait status is not looked at, because the
            // outcome is taken from the report, and a crashed child simply leaves none that can be
            // read.
            pid = waitpid(-1, &status, 0);
            if (pid < 0 && errno == EINTR)
                continue;
        }
        auto it = failed != running.end()
                      ? failed
                      : std::find_if(running.begin(), running.end(),
                                     [&](const Job &j) { return j.pid == pid; });
        if (it == running.end())
            continue;
        // Copied before the erase, which makes the iterator invalid.
        const Job j = *it;
        running.erase(it);
        Device &dev = devices[j.device];
        const json report = read_report(j.out);
        if (j.kind == Kind::Base) {
            dev.base = report;
            dev.outcome = outcome_of(report);
            // A report without exit_code counts as a run that could not be done.
            const bool usable = report.value("exit_code", EXIT_SIM_ERROR) != EXIT_SIM_ERROR;
            dev.operations = erase_and_write_calls(report);
            dev.sweep = !o.power_cut.empty() && usable;
            if (dev.sweep) {
                // With 40 calls and a list of 3 and 50, cut 3 is queued here, while 50 is recorded
                // below as not_reached without a run. The null has to be entered before any cut
                // ends, or the device would look finished too early.
                for (uint32_t k = 1; k <= dev.operations; ++k)
                    if (all_cuts || chosen.count(k) != 0) {
                        dev.cuts[k] = nullptr;
                        run_job(j.device, Kind::Cut, k, "");
                    }
                for (uint32_t k : chosen)
                    if (k > dev.operations)
                        dev.cuts[k] = {{"at", k},
                                       {"status", "not_reached"},
                                       {"operation", nullptr},
                                       {"difference", nullptr},
                                       {"kept", nullptr}};
            }
            // A device without cuts to run is finished here; otherwise the last cut or repair to
            // be judged does it at the end of the loop.
            if (!dev.sweep || pending_cuts(dev) == 0)
                finish_device(dev);
            continue;
        }
        const std::string cut_dir = dev.dir + "/cut-" + std::to_string(j.at);
        const std::string repair_dir = dev.dir + "/repair-" + std::to_string(j.at);
        if (j.kind == Kind::Cut) {
            // The cut worked, so the verdict now depends on the repair. The entry stays null until
            // then, and the step that reports progress is skipped.
            if (report.value("verdict", "") == "power_cut") {
                run_job(j.device, Kind::Repair, j.at, cut_dir);
                continue;
            }
            // The run ended without a cut. If it could be done, the chosen call did not come up
            // this time; if not, it is an error. In both cases the kept path is set, so
            // finish_device leaves the device's folder in place.
            const bool reached = report.value("exit_code", EXIT_SIM_ERROR) != EXIT_SIM_ERROR;
            dev.cuts[j.at] = {{"at", j.at},
                              {"status", reached ? "not_reached" : "error"},
                              {"operation", nullptr},
                              {"difference", report.value("error", "")},
                              {"kept", cut_dir}};
        } else {
            // Read here because the cut's folder may be removed a few lines further down. It is
            // the line of the call that was cut, which tells the reader what the flash was doing.
            const std::string cut_line =
                erase_or_write(lines_of(cut_dir + "/ops.log"), j.at);
            json c = {{"at", j.at},
                      {"status", "repaired"},
                      {"operation", describe_op(dev.base, cut_line)},
                      {"difference", nullptr},
                      {"kept", nullptr}};
            // A repair that could not be run says nothing about the device, so it is kept apart
            // from a device that ran and came out different.
            if (report.value("exit_code", EXIT_SIM_ERROR) == EXIT_SIM_ERROR &&
                dev.base.value("exit_code", 0) != EXIT_SIM_ERROR) {
                c["status"] = "error";
                c["difference"] = report.value("error", "");
            } else {
                // An empty text means that the repaired device ended as the uninterrupted one did,
                // and that is the whole test of a repair.
                const std::string diff = first_difference(dev.base, report);
                if (!diff.empty()) {
                    c["status"] = "not_repaired";
                    c["difference"] = diff;
                }
            }
            if (c["status"] == "repaired") {
                // Only the cuts that were not repaired are kept to look at.
                for (const std::string &p : {cut_dir, repair_dir, cut_dir + ".json",
                                             repair_dir + ".json", cut_dir + ".json.err",
                                             repair_dir + ".json.err"})
                    fs::remove_all(p, ec);
            } else if (c["status"] == "error") {
                // A run that could not be done (no space, a time-out) keeps
                // its report, which says why, not the flash.
                fs::remove_all(cut_dir, ec);
                fs::remove_all(repair_dir, ec);
                c["kept"] = repair_dir + ".json";
            } else {
                // The whole device folder is named, not just the cut's, because the uninterrupted
                // run in it is what the repair has to be compared with.
                c["kept"] = dev.dir;
                c["reproduce"] = reproduce(dev, j.at);
            }
            // Replacing the null is what marks the cut as done for pending_cuts, so it must come
            // before the count below.
            dev.cuts[j.at] = c;
        }
        // A sweep takes a while: its progress in steps of a tenth.
        const size_t done = dev.cuts.size() - pending_cuts(dev);
        // After 37 of 128 cuts, 370 / 128 gives 2, and a line is printed if fewer than 2 tenths
        // were shown so far. Several tenths passed at once give one line. The last cut gives none,
        // as finish_device prints the closing line.
        if (o.live && !dev.cuts.empty() && done * 10 / dev.cuts.size() > dev.shown_tenths &&
            done < dev.cuts.size()) {
            dev.shown_tenths = done * 10 / dev.cuts.size();
            fprintf(stderr, "devsim: %s: %zu of %zu cuts done\n", dev.name.c_str(), done, dev.cuts.size());
        }
        if (pending_cuts(dev) == 0)
            finish_device(dev);
    }

    json list = json::array();
    json summary = {{"devices", devices.size()}, {"as_expected", 0}, {"cuts", 0},
                    {"repaired", 0},             {"not_repaired", 0}, {"errors", 0}};
    bool all_good = true, errors = false;
    for (const Device &dev : devices) {
        json d;
        d["name"] = dev.name;
        d["description"] = dev.path;
        d["expect"] = dev.expect.is_null() ? json("installed or up_to_date") : dev.expect;
        d["outcome"] = dev.outcome;
        // The expectation is tested on the uninterrupted run alone; the cuts are judged separately
        // below.
        const bool ok = meets(dev.expect, dev.outcome);
        d["as_expected"] = ok;
        const std::string report = dev.dir + "/base/report.json";
        // Null when the file is gone, which is the usual case without --keep, where finish_device
        // has removed the folder.
        d["report"] = fs::exists(report, ec) ? json(report) : json(nullptr);
        summary["as_expected"] = summary["as_expected"].get<int>() + (ok ? 1 : 0);
        all_good = all_good && ok;
        if (dev.outcome["kind"] == "error") {
            errors = true;
            summary["errors"] = summary["errors"].get<int>() + 1;
        }
        d["power_cut"] = nullptr;
        if (dev.sweep) {
            json cuts = json::array();
            int repaired = 0, not_repaired = 0;
            for (const auto &[at, c] : dev.cuts) {
                cuts.push_back(c);
                const std::string s = c["status"];
                repaired += s == "repaired";
                not_repaired += s == "not_repaired";
                if (s == "error") {
                    errors = true;
                    summary["errors"] = summary["errors"].get<int>() + 1;
                }
                // A cut that was not reached spoils the result as well, so asking for a call
                // beyond the last one does not end in success.
                if (s != "repaired")
                    all_good = false;
            }
            summary["cuts"] = summary["cuts"].get<int>() + static_cast<int>(cuts.size());
            summary["repaired"] = summary["repaired"].get<int>() + repaired;
            summary["not_repaired"] = summary["not_repaired"].get<int>() + not_repaired;
            d["power_cut"] = {{"operations", dev.operations},
                              {"cuts", cuts},
                              {"repaired", repaired},
                              {"not_repaired", not_repaired}};
        }
        list.push_back(d);
    }
    // Rounds to one decimal: 12.34 s becomes 123.9 after the half is added, is cut to 123 and
    // gives 12.3.
    r["wall_s"] = static_cast<double>(static_cast<long long>((now_s() - t0) * 10 + 0.5)) / 10;
    r["summary"] = summary;
    r["devices"] = list;
    // An error outranks a device that did not end as expected, because a run that could not be
    // done leaves the rehearsal without a full answer.
    r["exit_code"] = errors ? EXIT_SIM_ERROR : all_good ? EXIT_UPGRADED : EXIT_FAILED;
    if (!copy_dir.empty())
        fs::remove_all(copy_dir, ec);
    // Without --keep, a device folder that still exists means that some cut was not repaired or
    // could not be judged. If none is left, the rehearsal's own folder goes too and keep becomes
    // null.
    bool anything = keep_all;
    for (const Device &dev : devices)
        anything = anything || fs::exists(dev.dir, ec);
    if (!anything) {
        fs::remove_all(keep, ec);
        r["keep"] = nullptr;
    }
    // run_bytes and peak_bytes are the estimates used to choose the number of runs, not
    // measurements. kept_bytes is filled in below once the files are in place.
    r["disk"] = {{"kept_bytes", 0}, {"run_bytes", run_disk}, {"peak_bytes", run_disk * jobs}};
    if (anything) {
        std::string kept_error;
        // The report is written twice. The first copy makes the file exist so that disk_use counts
        // it along with the runs, and the second copy holds the figure found.
        if (!write_kept_file(keep + "/rehearsal.json", r.dump(2) + "\n", &kept_error)) {
            r["error"] = "the rehearsal's report could not be kept: " + kept_error;
            r["exit_code"] = EXIT_SIM_ERROR;
        } else {
            r["disk"]["kept_bytes"] = disk_use(keep);
            if (!write_kept_file(keep + "/rehearsal.json", r.dump(2) + "\n", &kept_error)) {
                r["error"] = "the rehearsal's report could not be kept: " + kept_error;
                r["exit_code"] = EXIT_SIM_ERROR;
            }
        }
    }
    return r;
}

// Formats a report from rehearse and reads nothing else. The table of devices comes first, then
// the cuts, then one closing line. The keys of outcome are read without a default from constant
// values, so outcome_of has to supply each of them, with null where there is nothing to say.
std::string rehearse_text(const json &r)
{
    // error, when there is one, is devsim's message on stderr.
    std::ostringstream o;
    // A rehearsal that stopped before its runs has no devices, and the text is then empty.
    if (!r.contains("devices"))
        return o.str();
    const json &s = r["summary"];
    const json &pkg = r["package"];
    o << "rehearsal of " << pkg["file"].get<std::string>();
    if (pkg.value("rom_version", json()).is_string())
        o << " (rom_version " << pkg["rom_version"].get<std::string>();
    // The bracket is opened by whichever of the two facts comes first and closed after the last,
    // so it may hold the version, the hash or both, and is left out when neither is known. The
    // first 16 hex digits are enough to tell packages apart at a glance.
    if (!pkg.value("sha256", std::string()).empty())
        o << (pkg.value("rom_version", json()).is_string() ? ", " : " (") << "sha256 "
          << pkg["sha256"].get<std::string>().substr(0, 16) << ")";
    else if (pkg.value("rom_version", json()).is_string())
        o << ")";
    const int device_count = s["devices"].get<int>();
    o << " on " << device_count << (device_count == 1 ? " device (" : " devices (")
      << (r["clock"]["fast"].get<bool>() ? "simulated" : "real") << " clock, " << r["jobs"]
      << " runs at once, " << r["wall_s"] << " s)\n\n";
    char line[512];
    snprintf(line, sizeof(line), "  %-22s %-48s %-26s %s\n", "device", "outcome", "expected", "");
    o << line;
    for (const json &d : r["devices"]) {
        const json &oc = d["outcome"];
        std::string what = oc["kind"];
        if (oc["failure_id"].is_number())
            what += " ID " + std::to_string(oc["failure_id"].get<int>()) + " (" +
                    oc["result_name"].get<std::string>() + ")";
        if (!oc["where"].is_null())
            what += " at " + oc["where"].get<std::string>();
        // Lists the partitions written, so that 2 and 3 give [mtd2,mtd3]. For other outcomes the
        // list is not shown.
        if ((oc["kind"] == "installed" || oc["kind"] == "failed") && !oc["written"].empty()) {
            std::string ids;
            for (const json &id : oc["written"])
                ids += (ids.empty() ? "mtd" : ",mtd") + std::to_string(id.get<int>());
            what += " [" + ids + "]";
        }
        if (oc["kind"] == "error")
            what += ": " + oc["error"].get<std::string>();
        snprintf(line, sizeof(line), "  %-22s %-48s %-26s %s\n", d["name"].get<std::string>().c_str(),
                 what.c_str(), d["expect"].get<std::string>().c_str(),
                 d["as_expected"].get<bool>() ? "ok" : "NOT AS EXPECTED");
        o << line;
    }
    bool any_cut = false;
    for (const json &d : r["devices"]) {
        if (d["power_cut"].is_null())
            continue;
        // The legend is printed once, before the first device that has a sweep, and any_cut also
        // decides whether the closing line counts cuts.
        if (!any_cut)
            o << "\npower cuts (one mark per erase or write call cut: . repaired, X not repaired, "
                 "- not reached, ! error):\n";
        any_cut = true;
        const json &p = d["power_cut"];
        // A device that ended without touching its flash has a sweep with nothing in it.
        if (p["cuts"].empty()) {
            o << "  " << d["name"].get<std::string>() << ": no erase or write call, nothing to cut\n";
            continue;
        }
        o << "  " << d["name"].get<std::string>() << ": " << p["cuts"].size() << " cuts of "
          << p["operations"] << " calls, " << p["repaired"] << " repaired, " << p["not_repaired"]
          << " not repaired\n    ";
        size_t n = 0;
        for (const json &c : p["cuts"]) {
            const std::string st = c["status"];
            o << (st == "repaired" ? '.' : st == "not_repaired" ? 'X' : st == "not_reached" ? '-' : '!');
            // Breaks the row after 64 marks. The second test avoids an empty row when the count is
            // exactly 64 or 128.
            if (++n % 64 == 0 && n < p["cuts"].size())
                o << "\n    ";
        }
        o << "\n";
        // Only the cuts that need attention get a line of their own; the repaired ones are covered
        // by their mark.
        for (const json &c : p["cuts"])
            if (c["status"] != "repaired") {
                o << "    cut " << c["at"];
                if (!c["operation"].is_null())
                    o << " (" << c["operation"].get<std::string>() << ")";
                const std::string st = c["status"];
                o << ": "
                  << (st == "not_repaired" ? "not repaired" : st == "not_reached" ? "not reached" : st);
                if (!c["difference"].is_null() && !c["difference"].get<std::string>().empty())
                    o << ": " << c["difference"].get<std::string>();
                o << "\n";
                if (c.contains("reproduce"))
                    o << "      again: " << c["reproduce"].get<std::string>() << "\n";
            }
    }
    o << "\n"
      << s["as_expected"] << " of " << s["devices"] << (device_count == 1 ? " device" : " devices") << " as expected";
    if (any_cut)
        o << ", " << s["repaired"] << " of " << s["cuts"] << " cuts repaired";
    if (r["keep"].is_null()) {
        o << "; nothing kept on disk\n";
    } else {
        char size[32];
        const double mb = static_cast<double>(r["disk"]["kept_bytes"].get<uint64_t>()) / 1e6;
        // Sizes are in units of 1,000,000 bytes, with a decimal only below 10: 2,500,000 bytes
        // print as 2.5 MB and 48,300,000 as 48 MB.
        snprintf(size, sizeof(size), mb < 10 ? "%.1f MB" : "%.0f MB", mb);
        o << "; runs kept in " << r["keep"].get<std::string>() << " (" << size << ")\n";
    }
    return o.str();
}

}  // namespace devsim
