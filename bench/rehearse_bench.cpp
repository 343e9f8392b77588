// devsim rehearse's wall time, as ratios to one real-time run of the demo
// package on the default device: the five-device rehearsal of
// docs/rehearsal and the full power-cut sweep of the demo package (a cut at
// every erase and write, each followed by a run on the kept device), each on
// the simulated clock and in real time; and 64 devices at once against one
// device, on both clocks, with every one of the 64 installing the package
// (device roots, IPC objects and network names of parallel sandboxes never
// collide). BENCH_QUICK=1 leaves out the real-time sweep (some minutes).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "sim/sandbox.h"

namespace
{

using json = nlohmann::json;

struct Timed {
    double s = 0;
    int status = -1;
    json report;
};

Timed devsim(const std::string &args)
{
    Timed t;
    const double t0 = now();
    FILE *p = popen((sim::build_path("devsim") + " " + args + " --json -q 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int st = p != nullptr ? pclose(p) : -1;
    t.s = now() - t0;
    t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    t.report = json::parse(out, nullptr, false);
    return t;
}

void line(const char *what, const Timed &t, double one)
{
    printf("  %-52s %7.1f s  %6.3fx one real-time run  (exit %d)\n", what, t.s, t.s / one,
           t.status);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/bench-rehearse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    const bool quick = getenv("BENCH_QUICK") != nullptr;
    if (devsim("demo --fast --keep " + dir + "/demo").status != 0) {
        fprintf(stderr, "bench_rehearse: devsim demo failed\n");
        return 1;
    }
    const std::string pkg = dir + "/demo/demo.rom";
    std::filesystem::create_directories(dir + "/one");
    std::filesystem::create_directories(dir + "/many");
    std::ofstream(dir + "/one/default.toml") << "";
    for (int i = 0; i < 64; ++i)
        std::ofstream(dir + "/many/device" + std::to_string(100 + i) + ".toml") << "";
    std::string devices = std::string(UPGRADER_SOURCE_DIR) + "/docs/rehearsal";
    if (access(sim::build_path("upgrader_signed").c_str(), X_OK) != 0) {
        // A build without the tests has no device program that requires
        // signatures: that variant runs the build's upgrader.
        std::filesystem::copy(devices, dir + "/five");
        std::ofstream(dir + "/five/signed-only.toml", std::ios::trunc) << "";
        devices = dir + "/five";
        printf("(no upgrader_signed in this build: signed-only runs the build's upgrader)\n");
    }

    printf("devsim rehearse (demo package; %ld CPUs)\n", sysconf(_SC_NPROCESSORS_ONLN));
    const Timed one = devsim("run " + pkg + " --keep " + dir + "/run-real");
    printf("  %-52s %7.1f s\n", "one real-time run", one.s);
    const Timed one_fast = devsim("run " + pkg + " --fast --keep " + dir + "/run-fast");
    line("one run, simulated clock", one_fast, one.s);

    auto rehearse = [&](const std::string &args, const char *tag) {
        const std::string keep = dir + "/" + tag;
        const Timed t = devsim("rehearse " + pkg + " " + args + " --keep " + keep);
        std::error_code ec;
        std::filesystem::remove_all(keep, ec);
        return t;
    };
    const Timed five_fast = rehearse("--devices " + devices, "five-fast");
    line("five devices, simulated clock", five_fast, one.s);
    const Timed five_real = rehearse("--devices " + devices + " --real-time", "five-real");
    line("five devices, real time", five_real, one.s);

    const Timed sweep_fast = rehearse("--devices " + dir + "/one --power-cut all", "sweep-fast");
    const int cuts = sweep_fast.report.is_object() ? sweep_fast.report["summary"]["cuts"].get<int>() : 0;
    const int repaired =
        sweep_fast.report.is_object() ? sweep_fast.report["summary"]["repaired"].get<int>() : 0;
    char what[96];
    snprintf(what, sizeof(what), "power-cut sweep (%d cuts, %d runs), simulated clock", cuts,
             2 * cuts + 1);
    line(what, sweep_fast, one.s);
    printf("    %d of %d cuts repaired\n", repaired, cuts);
    if (!quick) {
        const Timed sweep_real =
            rehearse("--devices " + dir + "/one --power-cut all --real-time", "sweep-real");
        snprintf(what, sizeof(what), "power-cut sweep (%d cuts), real time", cuts);
        line(what, sweep_real, one.s);
    }

    printf("64 devices at once against one device:\n");
    const Timed one_dev = rehearse("--devices " + dir + "/one -j 1", "one-fast");
    const Timed many = rehearse("--devices " + dir + "/many -j 64", "many-fast");
    const int installed =
        many.report.is_object() ? many.report["summary"]["as_expected"].get<int>() : 0;
    printf("  simulated clock: one device %.1f s, 64 at once %.1f s (%.2fx), %d of 64 installed\n",
           one_dev.s, many.s, many.s / one_dev.s, installed);
    const Timed one_real = rehearse("--devices " + dir + "/one -j 1 --real-time", "one-real");
    const Timed many_real = rehearse("--devices " + dir + "/many -j 64 --real-time", "many-real");
    const int installed_real =
        many_real.report.is_object() ? many_real.report["summary"]["as_expected"].get<int>() : 0;
    printf("  real time:       one device %.1f s, 64 at once %.1f s (%.2fx), %d of 64 installed\n",
           one_real.s, many_real.s, many_real.s / one_real.s, installed_real);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return installed == 64 && installed_real == 64 && repaired == cuts ? 0 : 1;
}
