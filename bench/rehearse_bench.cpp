// devsim at the size of real firmware, and devsim rehearse's wall time.
//
// Bars (each printed with "ok" or "ABOVE"):
// - devsim's own work in a run (the run's wall time less the device
//   program's) at most the device program's, for packages of 4, 64 and 256
//   MiB on the simulated clock (best of three runs each);
// - a power-cut sweep (a cut at every erase and write, each followed by a
//   run on the kept device) of a 64 MiB package within 3 minutes and of a
//   256 MiB package within 15, on the simulated clock with the default job
//   count;
// - a rehearsal of 128 devices without --keep leaves nothing on disk.
// Figures without a bar, as ratios to one real-time run of the demo package:
// the five-device rehearsal of docs/rehearsal and the demo package's sweep
// on both clocks, and 128 devices at once against one device on both clocks
// (every one installing the package: parallel sandboxes never collide).
// BENCH_QUICK=1 leaves out the 256 MiB sweep and the real-time sweep (each
// some minutes).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"

namespace
{

using json = nlohmann::json;

struct Timed {
    double s = 0;
    int status = -1;
    json report;
};

// devsim with args, env assignments before it.
Timed devsim(const std::string &args, const std::string &env = "")
{
    Timed t;
    const double t0 = now();
    FILE *p = popen((env + " " + sim::build_path("devsim") + " " + args + " --json -q 2>/dev/null").c_str(),
                    "r");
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
    printf("  %-56s %7.1f s  %6.3fx one real-time run  (exit %d)\n", what, t.s, t.s / one,
           t.status);
}

const char *verdict(bool ok)
{
    return ok ? "ok" : "ABOVE";
}

// A package of one partition of mib MiB less its headers (random data,
// heads encrypted) at dir/pMIB.rom, and a device for it at dir/dMIB.toml:
// mtd2 two blocks larger than the data, so that a sweep cuts twice per
// block of data.
std::string big_package(const std::string &dir, uint32_t mib, std::string *device)
{
    RomPackageSpec spec;
    const uint32_t rom[4] = {1, 10, 0, 22};
    std::copy(rom, rom + 4, spec.rom_version);
    spec.encrypt_type = 1;
    RomPartitionSpec p;
    p.partition_id = 2;
    p.partition_version[0] = 2;
    p.partition_version[3] = 1;
    p.data.resize((static_cast<size_t>(mib) << 20) - 4096);
    std::mt19937 gen(mib);
    for (size_t i = 0; i < p.data.size(); i += 4) {
        const uint32_t v = static_cast<uint32_t>(gen());
        memcpy(&p.data[i], &v, 4);
    }
    spec.partitions.push_back(std::move(p));
    std::vector<uint8_t> image;
    if (rom_build(spec, &image) != 0)
        return "";
    const std::string path = dir + "/p" + std::to_string(mib) + ".rom";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    *device = dir + "/d" + std::to_string(mib) + ".toml";
    char text[128];
    snprintf(text, sizeof(text), "[[partition]]\nid = 2\nstart = 0x400000\nsize = 0x%x\n",
             (mib << 20) + 2 * 0x20000);
    std::ofstream(*device) << text;
    return path;
}

// The files and folders under dir.
size_t entries(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes: the whole takes minutes
    char tmpl[] = "/tmp/bench-rehearse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    const bool quick = getenv("BENCH_QUICK") != nullptr;
    bool good = true;
    if (devsim("demo --fast --keep " + dir + "/demo").status != 0) {
        fprintf(stderr, "bench_rehearse: devsim demo failed\n");
        return 1;
    }
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    printf("devsim (%ld CPUs, load average %.1f %.1f %.1f at the start)\n",
           sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);

    // devsim's own work against the device program's, simulated clock.
    printf("devsim's own work in a run against the device program's (best of 3, simulated clock):\n");
    std::string sweep_pkg[2], sweep_dev[2];
    for (uint32_t mib : {4u, 64u, 256u}) {
        std::string device;
        const std::string pkg = big_package(dir, mib, &device);
        if (pkg.empty())
            return 1;
        if (mib == 64 || mib == 256) {
            sweep_pkg[mib == 256] = pkg;
            sweep_dev[mib == 256] = device;
        }
        double own = 1e9, program = 0;
        for (int round = 0; round < 3; ++round) {
            const std::string keep = dir + "/run" + std::to_string(mib);
            const Timed t = devsim("run " + pkg + " --device " + device + " --fast --keep " + keep);
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
            if (t.status != 0 || !t.report.is_object()) {
                fprintf(stderr, "bench_rehearse: the %u MiB run failed (exit %d)\n", mib, t.status);
                return 1;
            }
            const double p = t.report["clock"]["wall_s"].get<double>();
            if (t.s - p < own) {
                own = t.s - p;
                program = p;
            }
        }
        printf("  %3u MiB: devsim %.3f s, the device program %.3f s: %.2f times (bar: at most "
               "1.00) %s\n",
               mib, own, program, own / program, verdict(own <= program));
        good = good && own <= program;
    }

    printf("power-cut sweeps at the size of real firmware (simulated clock, default -j):\n");
    for (int big = 0; big < 2; ++big) {
        if (big == 1 && quick) {
            printf("  256 MiB: left out (BENCH_QUICK)\n");
            continue;
        }
        const double bar = big == 1 ? 900 : 180;
        std::filesystem::create_directories(dir + "/sweep");
        std::filesystem::copy_file(sweep_dev[big], dir + "/sweep/device.toml",
                                   std::filesystem::copy_options::overwrite_existing);
        const Timed t = devsim("rehearse " + sweep_pkg[big] + " --devices " + dir +
                               "/sweep --power-cut all", "TMPDIR=" + dir);
        const bool ok = t.report.is_object() && t.status == 0;
        const int cuts = ok ? t.report["summary"]["cuts"].get<int>() : 0;
        const int repaired = ok ? t.report["summary"]["repaired"].get<int>() : 0;
        printf("  %3d MiB: %d cuts (%d runs), %d repaired, %d at once: %.0f s (bar: at most %.0f s) "
               "%s; %.3f s per run; at most %.0f MB on disk while it ran\n",
               big == 1 ? 256 : 64, cuts, 2 * cuts + 1, repaired, ok ? t.report["jobs"].get<int>() : 0,
               t.s, bar, verdict(ok && t.s <= bar && repaired == cuts), t.s / (2 * cuts + 1),
               ok ? t.report["disk"]["peak_bytes"].get<double>() / 1e6 : 0.0);
        good = good && ok && t.s <= bar && repaired == cuts;
    }

    const std::string pkg = dir + "/demo/demo.rom";
    std::filesystem::create_directories(dir + "/one");
    std::filesystem::create_directories(dir + "/many");
    std::ofstream(dir + "/one/default.toml") << "";
    for (int i = 0; i < 128; ++i)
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

    printf("devsim rehearse of the demo package:\n");
    const Timed one = devsim("run " + pkg + " --keep " + dir + "/run-real");
    printf("  %-56s %7.1f s\n", "one real-time run", one.s);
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
    good = good && repaired == cuts;
    if (!quick) {
        const Timed sweep_real =
            rehearse("--devices " + dir + "/one --power-cut all --real-time", "sweep-real");
        snprintf(what, sizeof(what), "power-cut sweep (%d cuts), real time", cuts);
        line(what, sweep_real, one.s);
    }

    printf("128 devices at once against one device (default -j):\n");
    const Timed one_dev = rehearse("--devices " + dir + "/one", "one-fast");
    // Without --keep, in a TMPDIR of its own: what it leaves there.
    std::filesystem::create_directories(dir + "/tmp");
    const Timed many = devsim("rehearse " + pkg + " --devices " + dir + "/many", "TMPDIR=" + dir + "/tmp");
    const int installed =
        many.report.is_object() ? many.report["summary"]["as_expected"].get<int>() : 0;
    const size_t left = entries(dir + "/tmp");
    printf("  simulated clock: one device %.1f s, 128 devices %.1f s (%.2fx, %d at once), %d of "
           "128 installed\n",
           one_dev.s, many.s, many.s / one_dev.s,
           many.report.is_object() ? many.report["jobs"].get<int>() : 0, installed);
    printf("  without --keep it left %zu files and folders, %.0f bytes said (bar: nothing) %s; at "
           "most %.0f MB on disk while it ran\n",
           left, many.report.is_object() ? many.report["disk"]["kept_bytes"].get<double>() : -1.0,
           verdict(left == 0 && many.report.is_object() && many.report["disk"]["kept_bytes"] == 0),
           many.report.is_object() ? many.report["disk"]["peak_bytes"].get<double>() / 1e6 : 0.0);
    good = good && left == 0 && installed == 128;
    const Timed one_real = rehearse("--devices " + dir + "/one --real-time", "one-real");
    const Timed many_real = rehearse("--devices " + dir + "/many --real-time", "many-real");
    const int installed_real =
        many_real.report.is_object() ? many_real.report["summary"]["as_expected"].get<int>() : 0;
    printf("  real time:       one device %.1f s, 128 devices %.1f s (%.2fx, %d at once), %d of "
           "128 installed\n",
           one_real.s, many_real.s, many_real.s / one_real.s,
           many_real.report.is_object() ? many_real.report["jobs"].get<int>() : 0, installed_real);
    good = good && installed_real == 128;
    (void)getloadavg(load, 3);
    printf("(load average %.1f %.1f %.1f at the end)\n", load[0], load[1], load[2]);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return good ? 0 : 1;
}
