// devsim: the simulated device. Runs the real upgrader on a simulated device
// (device sandbox, simulated MTD partitions, uimon as the UI process) and
// reports what happened.
//
//   devsim run PACKAGE [--buffer] [--device DESC] [--keep DIR] [--json] [--html FILE] [--stable]
//              [--quiet] [--power-cut K [--seed S]] [--kept-device DIR] [--upgrader FILE] [--fast]
//   devsim plan PACKAGE [--device DESC] [--json] [--html FILE] [-v]
//   devsim demo [--keep DIR] [--json] [--html FILE] [--stable] [--quiet] [--fast]
//              (the web page by default in DIR; the flash with typical SLC times)
//   devsim rehearse PACKAGE --devices DESC... [--power-cut all|K,K..] [-j N] [--json]
//              [--html FILE] [--keep DIR] [--real-time] [--upgrader FILE] [--quiet]
//
// Exit statuses: kExitStatuses below (and devsim --help).
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>

#include "cli_util.h"

#include "description.h"
#include "html_report.h"
#include "kept_device.h"
#include "rehearse.h"
#include "rehearse_html.h"
#include "report_text.h"
#include "rompack/rom_writer.h"
#include "simulate.h"

namespace {

using json = nlohmann::ordered_json;

// Holds the command line of every subcommand. run, plan and demo read all their settings from
// here, while rehearse takes only html, json_out and quiet and keeps the rest in RehearseOptions.
// An option that a subcommand does not define keeps the default below, so a default has to mean
// that nothing was asked for: an empty string, false or 0.
struct Common {
    std::string html;
    std::string package;
    std::string device;
    std::string keep;
    bool buffer = false;
    bool json_out = false;
    bool quiet = false;
    // Calls are counted from 1, which leaves 0 free to mean that no cut was asked for.
    // check_power_cut refuses a typed 0 for the same reason.
    uint32_t power_cut = 0;
    uint64_t seed = 0;
    std::string kept_device;
    std::string upgrader;
    std::string package_copy;
    // A pair: one run writes the record to plan_out, and later runs of the same package on the
    // same description read it through plan_in. rehearse gives the first to its uninterrupted run
    // and the second to the cuts and repairs.
    std::string plan_out;
    std::string plan_in;
    bool stable = false;
    bool verbose = false;
    bool fast = false;
    bool force = false;
};

// Makes n pseudo-random bytes, each the low eight bits of one draw. The C++ standard fixes the
// sequence of mt19937, so the same n and seed give the same bytes on every platform and the demo's
// partitions do not change from one demo to the next.
std::vector<uint8_t> sample_data(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// The demo's package: mtd2 and mtd3 newer than the default device's
// versions (mtd3 spans its bad block), mtd4 of the installed version; every
// head encrypted; not for boards with the CS32F035 microcontroller
// (compat_flags 0x20; the default device's mcu_ver says no type).
bool write_demo_package(const std::string &path, std::string *error)
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    spec.compat_flags = 0x20;
    const uint32_t rom[4] = {1, 10, 0, 22};
    std::copy(rom, rom + 4, spec.rom_version);
    const struct {
        uint32_t id;
        uint32_t version[4];
        size_t size;
    } parts[] = {{2, {2, 0, 0, 1}, 300000}, {3, {3, 0, 0, 1}, 0x50000 + 777}, {4, {4, 0, 0, 0}, 70000}};
    // The middle partition has 0x50000 + 777 = 328457 bytes. The number is odd, so its data ends
    // inside a flash page rather than on a boundary.
    for (const auto &p : parts) {
        RomPartitionSpec ps;
        ps.partition_id = p.id;
        std::copy(p.version, p.version + 4, ps.partition_version);
        // The partition's number is also the seed, so the three partitions hold different data
        // although one function makes them all.
        ps.data = sample_data(p.size, p.id);
        spec.partitions.push_back(ps);
    }
    std::vector<uint8_t> image;
    // Any status but 0 means that no usable image was built. The caller then gets a message and no
    // package file is written.
    if (rom_build(spec, &image) != 0) {
        *error = "the package writer refused the demo package";
        return false;
    }
    return devsim::write_kept_file(path, std::string(image.begin(), image.end()), error);
}

// The kept directory as the page links it: relative to the page's folder.
std::string kept_link(const json &report, const Common &c)
{
    namespace fs = std::filesystem;
    // Of the entries in the report's kept list, the one whose what is report gives the folder: the
    // page links to the directory that holds that file. If several had that mark, the last would
    // count. Without one there is nothing to link to and the result is empty.
    std::string keep;
    for (const json &k : report.value("kept", json::array()))
        if (k.value("what", "") == "report")
            keep = k.value("path", "");
    if (keep.empty())
        return "";
    std::error_code ec;
    fs::path dir = fs::path(keep).parent_path();
    // A stable report carries no host paths, so the parent of the kept path would be empty here.
    // The folder as typed after --keep stands in for it; without --keep it stays empty and the
    // page gets no links.
    if (c.stable)  // the kept files are named without their folder
        dir = c.keep.empty() ? fs::path() : fs::path(c.keep);
    if (dir.empty())
        return "";
    const fs::path page_dir = fs::absolute(fs::path(c.html), ec).parent_path();
    // Both sides are made absolute first, because lexically_relative gives an empty path when only
    // one of them is. With the page at out/page.html and the runs kept in out/run1 the result is
    // run1, returned as "run1/". A page inside the kept folder itself gives "." and so an empty
    // prefix.
    const fs::path rel = fs::absolute(dir, ec).lexically_normal().lexically_relative(page_dir.lexically_normal());
    if (ec || rel.empty() || rel == ".")
        return "";
    return rel.string() + "/";
}

// Prints what devsim has to say on standard output; a report that cannot
// be printed (a full disk under a redirection) is an error of its own.
int print_report(const std::string &text, int code)
{
    // Cleared first so that a reason printed below belongs to this write. Redirected output is
    // buffered, so a full disk often shows only at the fflush, which is why fputs alone is not
    // enough. A failure that sets no errno is reported as EIO.
    errno = 0;
    if (fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "devsim: cannot write the report to standard output: %s\n",
                strerror(errno != 0 ? errno : EIO));
        return devsim::EXIT_SIM_ERROR;
    }
    return code;
}

// Writes a web page. Returns true; false after a message naming the file
// and the reason.
bool write_page(const std::string &path, const std::string &page)
{
    std::string error;
    if (!devsim::write_kept_file(path, page, &error)) {
        fprintf(stderr, "devsim: cannot write the web page %s\n", error.c_str());
        return false;
    }
    // The note goes to stderr, as the messages of devsim do, so that standard output holds nothing
    // but the report and --json stays parseable.
    fprintf(stderr, "devsim: web page %s\n", path.c_str());
    return true;
}

// Ends run, plan and demo in the same way: the error to stderr, the web page if one was asked for,
// then the report to standard output. Returns the exit status for main. The report must carry
// exit_code, since it is read without a default.
int finish(const json &report, const Common &c)
{
    // What kept devsim from its work goes to stderr as every error does
    // (the report holds it too).
    if (report.contains("error"))
        fprintf(stderr, "devsim: %s\n", report["error"].get<std::string>().c_str());
    // The status starts as the run's own. A page that cannot be written turns it into
    // EXIT_SIM_ERROR, but the report is still printed, so the result of a long run is not lost
    // with the page. kept_link is reached only when c.html is set.
    int code = report["exit_code"].get<int>();
    if (!c.html.empty() && !write_page(c.html, devsim::render_html_report(report, kept_link(report, c))))
        code = devsim::EXIT_SIM_ERROR;
    return print_report(c.json_out ? devsim::report_json(report) : devsim::report_text(report, c.verbose),
                        code);
}

// Fills o->device: the default device first, then the description given with --device loaded over
// it. Returns false after printing the reason, and main then stops with EXIT_SIM_ERROR. main
// applies --upgrader after this call, so that the option wins over what the description names.
bool load_device(const Common &c, devsim::Options *o)
{
    o->device = sim::default_device();
    if (c.device.empty())
        return true;
    std::string error;
    if (!devsim::load_description(c.device, &o->device, &error)) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// devsim's exit statuses, by subcommand.
const tools::ExitStatus kExitStatuses[] = {
    {"0", "flashed (or found the same version) and requested the reboot", "run demo"},
    {"0", "the package is accepted", "plan"},
    {"0", "every device ended as expected and every cut was repaired", "rehearse"},
    {"1", "failed: a failure ID was shown on the UI", "run demo"},
    {"1", "the package is refused", "plan"},
    {"1", "a device did not end as expected, or a cut was not repaired", "rehearse"},
    {"2", "bad command line (unknown subcommand or option, missing argument, a value out of range)"},
    {"2", "a device description or its expect key that cannot be used", "rehearse"},
    {"3", "ended without a reboot and without a failure (a refused start; after a handover, the tool ended so)",
     "run demo"},
    {"4", "the simulated device could not be set up or run: a file that cannot be read (package, "
          "device description, --upgrader, --kept-device), a --keep folder refused or full, the sandbox, "
          "a time-out", "run demo"},
    {"4", "the simulated device could not be set up or run: a file that cannot be read (package, "
          "device description), the sandbox, a time-out", "plan"},
    {"4", "a file that cannot be read (package, --upgrader, a --devices folder or description), a "
          "--keep folder refused or full, or a run that could not be done", "rehearse"},
    {"5", "the power was cut (--power-cut)", "run"},
    {"6", "the device program was ended by a signal that no power cut sent (a crash)", "run demo"},
};

// --power-cut K: K counts the erase and write calls from 1.
std::string check_power_cut(const std::string &text)
{
    // Returns an empty string to accept the text and a message to refuse it, as CLI11 expects of a
    // validator. errno is cleared because strtoull reports an overflow only through it.
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    // Text left over at end refuses "12x". The sign is tested by itself because strtoull takes
    // "-1" and wraps it round to a huge value. The upper limit is that of the uint32_t which
    // receives the number, so 4294967295 passes and 4294967296 does not.
    if (text.empty() || *end != '\0' || text[0] == '-' || errno != 0 || v > 0xFFFFFFFFull)
        return "K must be a whole number from 1 to 4294967295, not " + text;
    if (v == 0)
        return "K counts the erase and write calls of the run from 1 (the numbers of ops.log); "
               "0 cuts nothing: leave --power-cut out";
    return "";
}

}  // namespace

// Declares the options, parses them, checks the input files, and then branches. rehearse leaves
// early because it starts devsim run as child processes; plan, demo and run share the building of
// devsim::Options and end in finish. Standard output is kept for reports and messages go to
// stderr.
int main(int argc, char **argv)
{
    CLI::App app{"devsim: run the real upgrader on a simulated device and report what happened",
                 "devsim"};
    // Exactly one subcommand must be named. The code below relies on it: once rehearse, plan and
    // demo are ruled out, only run is left.
    app.require_subcommand(1);
    app.set_version_flag("--version", "devsim " UPGRADER_TOOLS_VERSION);
    app.footer(tools::exit_status_text(kExitStatuses, ""));
    // CLI11 keeps references to these fields and writes into them while parsing, so the object has
    // to outlive the parse. The subcommands can share it because only one of them is parsed in a
    // call.
    Common c;

    CLI::App *run = app.add_subcommand("run", "run the upgrader with PACKAGE and report");
    run->add_option("PACKAGE", c.package, "ROM package file")->type_name("FILE")->required();
    run->add_flag("--buffer", c.buffer, "hand the package over in the shared image buffer (shmfeed)");
    run->add_option("--device", c.device, "device description (TOML)")->type_name("FILE");
    run->add_option("--keep", c.keep, "directory for the log, UI record, report and flash images")
        ->type_name("DIR");
    run->add_flag("--force", c.force,
                  "--keep DIR may be a folder that holds files devsim did not keep there "
                  "(its mtdN.img and report.json are replaced)");
    run->add_flag("--json", c.json_out, "the report as one JSON document");
    run->add_option("--html", c.html, "also write the report as a web page to FILE")->type_name("FILE");
    run->add_flag("--stable", c.stable,
                  "times from the start counted in the device program's pauses, no host paths: "
                  "two runs of one package give equal JSON and pages (with --fast too)");
    run->add_flag("-q,--quiet", c.quiet, "no live progress on stderr");
    // The pointer is kept for --seed below, which needs this option: a seed without a cut is a
    // command-line error instead of being ignored. The validator sees the text as typed, before it
    // becomes a number.
    CLI::Option *cut =
        run->add_option("--power-cut", c.power_cut,
                        "cut the power at the K-th erase or write call of the flash (from 1, "
                        "numbered in the kept ops.log)")
            ->type_name("K")
            ->check(CLI::Validator(check_power_cut, "", "call number"));
    run->add_option("--seed", c.seed, "what the power cut leaves half done (default 0)")
        ->type_name("S")
        ->needs(cut);
    run->add_option("--kept-device", c.kept_device,
                    "boot the device that an earlier run kept in DIR (its --keep directory) "
                    "instead of a new one")
        ->type_name("DIR");
    run->add_option("--upgrader", c.upgrader,
                    "install FILE as the device's /app/bin/upgrader instead of the build's upgrader "
                    "(the report's burn plan stays devsim's own verification)")
        ->type_name("FILE");
    // For rehearse's runs (not shown in --help): its own copy of the package,
    // which the device gets as a second name instead of a copy of its own.
    run->add_option("--package-copy", c.package_copy,
                    "FILE, a copy of PACKAGE that nothing changes, is linked into the device "
                    "instead of copying PACKAGE")
        ->type_name("FILE")
        ->group("");
    // These two hidden options belong together. The arguments that rehearse builds for its child
    // runs use them by name, so renaming one here means changing it there too.
    run->add_option("--plan-out", c.plan_out, "write the verification's record to FILE")
        ->type_name("FILE")
        ->group("");
    run->add_option("--plan-in", c.plan_in,
                    "the verification's record of an earlier run of PACKAGE on the same device "
                    "description, instead of verifying again")
        ->type_name("FILE")
        ->group("");
    // --stable counts the pauses the program asks for, which the simulated
    // clock's library sees on either clock: the two go together.
    run->add_flag("--fast", c.fast,
                  "the device's own clock: its pauses pass at once (the device program is the same)");

    CLI::App *plan = app.add_subcommand("plan", "the burn plan of PACKAGE only (nothing flashed)");
    plan->add_option("PACKAGE", c.package, "ROM package file")->type_name("FILE")->required();
    plan->add_option("--device", c.device, "device description (TOML)")->type_name("FILE");
    plan->add_flag("--json", c.json_out, "the report as one JSON document");
    plan->add_option("--html", c.html, "also write the report as a web page to FILE")->type_name("FILE");
    plan->add_flag("-v,--verbose", c.verbose, "also show the device's log of the verification");

    CLI::App *demo = app.add_subcommand("demo", "build a sample package and run it on the default device");
    demo->add_option("--keep", c.keep, "directory for the package, log, UI record, report and flash images")
        ->type_name("DIR");
    demo->add_flag("--force", c.force,
                   "--keep DIR may be a folder that holds files devsim did not keep there");
    demo->add_flag("--json", c.json_out, "the report as one JSON document");
    demo->add_option("--html", c.html, "the web page (default: report.html in the demo's directory)")
        ->type_name("FILE");
    demo->add_flag("--stable", c.stable,
                   "times from the start counted in the device program's pauses, no host paths: "
                   "two runs give equal JSON and pages");
    demo->add_flag("-q,--quiet", c.quiet, "no live progress on stderr");
    demo->add_flag("--fast", c.fast, "the device's own clock: its pauses pass at once");

    // rehearse has options of its own because they describe many runs and not one. Only the
    // settings for output come from the shared object.
    devsim::RehearseOptions ro;
    // The option is the opposite of the field it sets: rehearse uses the simulated clock unless
    // told otherwise, whereas run and demo use it only with --fast.
    bool real_time = false;
    CLI::App *rehearse =
        app.add_subcommand("rehearse", "run PACKAGE on every device given, and cut the power");
    rehearse->add_option("PACKAGE", ro.package, "ROM package file")->required();
    // expected(1, -1) asks for at least one value and sets no upper limit, so several files and
    // folders can follow one --devices.
    rehearse->add_option("--devices", ro.devices, "device descriptions (TOML) or folders of them")
        ->required()
        ->expected(1, -1);
    rehearse->add_option("--power-cut", ro.power_cut,
                         "all: cut each device's run at every erase and write call, or the calls "
                         "K,K,.. only; each cut is followed by a run on the device it left");
    rehearse
        ->add_option("-j,--jobs", ro.jobs,
                     "runs at once, 1 to " + std::to_string(devsim::REHEARSE_MAX_JOBS) +
                         " (default: twice the CPUs devsim may run on; with --real-time as many "
                         "as half the free memory and disk allow)")
        ->type_name("N")
        ->check(CLI::Validator(devsim::check_jobs, "", "jobs"));
    rehearse->add_flag("--force", ro.force,
                       "--keep DIR may be a folder that holds files devsim did not keep there");
    rehearse->add_flag("--json", c.json_out, "the report as one JSON document");
    rehearse->add_option("--html", c.html, "also write the report as a web page to FILE");
    rehearse->add_option("--keep", ro.keep_dir,
                         "folder that keeps every device's run (default: a new /tmp folder, "
                         "removed but for the runs of cuts that were not repaired)");
    rehearse->add_flag("--real-time", real_time,
                       "the device's pauses take their real time (default: the simulated clock)");
    rehearse->add_option("--upgrader", ro.upgrader,
                         "the device program of every device, instead of the one its "
                         "description names or the build's upgrader")
        ->type_name("FILE");
    rehearse->add_flag("-q,--quiet", c.quiet, "no line per device on stderr");
    // Each subcommand's help ends with the exit statuses for its own name, which is the word used
    // in the third column of kExitStatuses. A new subcommand has to be added to this list and to
    // that column.
    for (CLI::App *sub : {run, plan, demo, rehearse})
        sub->footer(tools::exit_status_text(kExitStatuses, sub->get_name()));

    // A value of 0 or more is a finished exit status, and the process ends with it. A negative
    // value means that the command line was accepted and the work goes on.
    const int parsed = tools::parse_command_line(app, argc, argv, devsim::EXIT_USAGE);
    if (parsed >= 0)
        return parsed;

    // The files that the run needs must be there: as every failure to set up
    // the simulated device, a missing one is status 4, not a command-line error.
    struct Input {
        // A reference, not a copy: the strings belong to c and ro, which live until main returns,
        // and nothing may change those vectors while the list is in use.
        const std::string &path;
        const char *what;
        bool directory;
        bool parent_only;  // the folder that path is to be written in
    };
    // Options that were not given are empty strings and are skipped by the loop below, so this
    // list can name the inputs of run, plan and demo at once. For rehearse the first four are
    // empty.
    std::vector<Input> inputs = {{c.package, "the package", false, false},
                                 {c.device, "the device description (--device)", false, false},
                                 {c.upgrader, "the device program (--upgrader)", false, false},
                                 {c.kept_device, "the kept device (--kept-device)", true, false},
                                 {c.html, "the web page's folder (--html)", true, true}};
    if (*rehearse) {
        inputs.push_back({ro.package, "the package", false, false});
        inputs.push_back({ro.upgrader, "the device program (--upgrader)", false, false});
        for (const std::string &d : ro.devices) {
            struct stat st {};
            // Only entries that are neither a folder nor a regular file join the list. The check
            // below wants one fixed kind per entry, and a value of --devices may be either kind.
            if (stat(d.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
                inputs.push_back({d, "the device description or folder (--devices)", false, false});
        }
    }
    for (const auto &in : inputs) {
        struct stat st {};
        // A page name without a slash goes to the current folder, so there is no parent to look
        // up.
        if (in.path.empty() || (in.parent_only && in.path.find('/') == std::string::npos))
            continue;
        // Keeps the slash: out/page.html gives out/ and /page.html gives /, where cutting before
        // the slash would leave an empty path for a page in the root.
        const std::string path = in.parent_only ? in.path.substr(0, in.path.rfind('/') + 1) : in.path;
        std::string why;
        if (stat(path.c_str(), &st) != 0)
            why = strerror(errno);
        else if (S_ISDIR(st.st_mode) != in.directory)
            why = in.directory ? "not a directory" : "a directory, not a file";
        if (why.empty())
            continue;
        const std::string error = std::string(in.what) + " " + (in.parent_only ? path : in.path) + ": " + why;
        fprintf(stderr, "devsim: %s\n", error.c_str());
        // With --json a caller still gets one document that it can parse, holding the status and
        // the same message that went to stderr.
        if (c.json_out)
            printf("%s\n", json{{"report_version", 1},
                                {"command", *plan ? "plan" : *demo ? "demo" : "run"},
                                {"exit_code", devsim::EXIT_SIM_ERROR},
                                {"error", error}}
                                .dump(2)
                                .c_str());
        return devsim::EXIT_SIM_ERROR;
    }

    if (*rehearse) {
        ro.fast = !real_time;
        ro.live = !c.quiet;
        std::string usage;
        const nlohmann::ordered_json report = devsim::rehearse(ro, &usage);
        // Must come before anything is read from the report: when rehearse sets a usage message it
        // returns an empty value without exit_code.
        if (!usage.empty()) {
            fprintf(stderr, "devsim: %s\n", usage.c_str());
            return devsim::EXIT_USAGE;
        }
        if (report.contains("error"))
            fprintf(stderr, "devsim: %s\n", report["error"].get<std::string>().c_str());
        // The status follows the same rule as in finish: the rehearsal's own, unless the page or
        // the printing fails.
        int code = report["exit_code"].get<int>();
        std::error_code ec;
        const std::string page_dir =
            c.html.empty() ? "" : std::filesystem::absolute(c.html, ec).parent_path().string();
        if (!c.html.empty() && !write_page(c.html, devsim::render_rehearse_html(report, page_dir)))
            code = devsim::EXIT_SIM_ERROR;
        return print_report(c.json_out ? report.dump(2) + "\n" : devsim::rehearse_text(report), code);
    }

    // A kept device is booted as it was described unless --device says
    // otherwise.
    if (c.device.empty() && !c.kept_device.empty()) {
        // The kept device holds a file whose first line is the path of the description it was run
        // with. If the file is missing or that line is empty, c.device stays empty and load_device
        // uses the default device.
        std::ifstream in(c.kept_device + "/" + devsim::KEPT_DEVICE + "/" + devsim::KEPT_DESCRIPTION);
        std::string described;
        if (in && std::getline(in, described) && !described.empty())
            c.device = described;
    }
    devsim::Options o;
    if (!load_device(c, &o))
        return devsim::EXIT_SIM_ERROR;
    std::error_code ec;
    // Made absolute so that it still names the same file from another working directory. An empty
    // string stands for the default device. For example a/../b.toml in /work becomes /work/b.toml.
    o.description = c.device.empty() ? "" : std::filesystem::absolute(c.device, ec).lexically_normal().string();
    o.package = c.package;
    o.buffer = c.buffer;
    o.keep_dir = c.keep;
    o.live = !c.quiet;
    o.power_cut = c.power_cut;
    o.cut_seed = c.seed;
    o.kept_device = c.kept_device;
    o.package_copy = c.package_copy;
    o.plan_out = c.plan_out;
    o.plan_in = c.plan_in;
    o.stable = c.stable;
    // The same addresses in the device program's log from run to run.
    if (c.stable)
        (void)personality(ADDR_NO_RANDOMIZE);
    // Comes after load_device, since the loaded description may have set the same field and the
    // command line is to win.
    if (!c.upgrader.empty())
        o.device.upgrader = c.upgrader;
    o.fast = c.fast;
    o.force = c.force;
    // The device program that a description names must be there: the
    // sandbox would only say that it cannot install it.
    if (!o.device.upgrader.empty() && access(o.device.upgrader.c_str(), X_OK) != 0) {
        const std::string name = o.device.upgrader.substr(o.device.upgrader.rfind('/') + 1);
        // Decides whether the hint about devsim's own programs is added: only when the path came
        // from a description and equals what sim::build_path gives for its last part. A path given
        // with --upgrader gets no such hint.
        const bool ours = !c.device.empty() && c.upgrader.empty() && o.device.upgrader == sim::build_path(name);
        const std::string error =
            "the device program " + o.device.upgrader + " (named by " +
            (c.upgrader.empty() ? "the upgrader key of " + c.device : std::string("--upgrader")) +
            ") " + (errno == ENOENT ? "does not exist" : std::string("cannot be run: ") + strerror(errno)) +
            (ours ? " (a name without a folder is one of devsim's own device programs, in " + sim::build_path("") + ")"
                  : std::string());
        fprintf(stderr, "devsim: %s\n", error.c_str());
        // The result of print_report is dropped because the status is EXIT_SIM_ERROR either way.
        if (c.json_out)
            (void)print_report(json{{"report_version", 1},
                                    {"command", *plan ? "plan" : *demo ? "demo" : "run"},
                                    {"exit_code", devsim::EXIT_SIM_ERROR},
                                    {"error", error}}
                                       .dump(2) + "\n",
                               0);
        return devsim::EXIT_SIM_ERROR;
    }

    // plan shares the whole setup above, so it checks the package against the same device that run
    // would use with that --device.
    if (*plan)
        return finish(devsim::plan(o), c);
    if (*demo) {
        std::string error;
        // An empty result means that the folder was refused or could not be made, and error says
        // why. With no --keep the call still yields a folder to work in, which is where the
        // package and the page go.
        const std::string work = devsim::prepare_keep_dir(c.keep, "devsim-demo", c.force, &error);
        if (work.empty()) {
            fprintf(stderr, "devsim: %s\n", error.c_str());
            return devsim::EXIT_SIM_ERROR;
        }
        // The package is written into the kept folder, so the demo can be run again by hand with
        // devsim run on that file. This has to be done before devsim::run, which reads it.
        o.package = work + "/demo.rom";
        o.keep_dir = work;
        if (!write_demo_package(o.package, &error)) {
            fprintf(stderr, "devsim: cannot write the demo package %s\n", error.c_str());
            return devsim::EXIT_SIM_ERROR;
        }
        if (!c.quiet)
            fprintf(stderr, "devsim: demo package %s (mtd2 and mtd3 newer, mtd4 installed)\n",
                    o.package.c_str());
        // Only the demo sets this; the other subcommands leave it at the default of Options.
        o.command = "demo";
        // The demo's flash takes a device's time: typical SLC NAND times.
        for (sim::FlashPartition &p : o.device.partitions) {
            p.program_us = sim::SLC_PROGRAM_US;
            p.erase_us = sim::SLC_ERASE_US;
            p.read_us = sim::SLC_READ_US;
        }
        // The demo always leaves its web page beside the rest of the run.
        Common dc = c;
        // A page name from --html wins over the default. The change is made on a copy, which is
        // handed to finish in place of c so that the page and its links use the same name.
        if (dc.html.empty())
            dc.html = work + "/report.html";
        return finish(devsim::run(o), dc);
    }
    // Only run can get this far, as the other three subcommands have returned.
    return finish(devsim::run(o), c);
}
