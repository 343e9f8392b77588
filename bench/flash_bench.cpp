// Flashing benchmarks: burn_partitions of a 40 MiB package onto the NAND
// simulator (backing files on tmpfs, uimon listening) against a baseline
// that does what the flasher must do through the simulator (every block's
// bad-block and geometry queries, erase, write and progress message, as
// the flasher asks for them): at most twice its time, at least 0.5 times
// its throughput, so that the flasher's own work (block copy, tag check,
// decryption) costs at most what the simulator and the UI cost. And the
// flashing process's private dirty memory (at most 1 MiB above idle: the
// image is never copied).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/sandbox.h"

int main()
{
    struct stat st {
    };
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
        setenv("TMPDIR", "/dev/shm", 1);  // the device root, and so the flash, on tmpfs

    constexpr size_t kPackage = 40u << 20;
    sim::SandboxOptions options;
    for (int n = 2; n <= 5; ++n)
        options.nand += "mtd" + std::to_string(n) + " size=0x3000000\n";
    sim::Sandbox sb(options);
    if (!sb.ok()) {
        fprintf(stderr, "bench_flash: %s\n", sb.error().c_str());
        return 1;
    }
    std::string image(kPackage, '\0');
    uint32_t x = 7;
    for (char &c : image) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    if (!sb.install(sim::build_path("bench_burn"), "/app/bin/bench_burn") ||
        !sb.install(sim::build_path("uimon"), "/app/bin/uimon") ||
        !sb.write_file("/tmp/package.rom", image)) {
        fprintf(stderr, "bench_flash: cannot set up the device root\n");
        return 1;
    }
    image.clear();
    const int ui = sb.start({"/app/bin/uimon", "--quiet", "--ready", "/tmp/uimon.ready"});
    if (ui < 0 || !sb.wait_for_file("/tmp/uimon.ready", 30)) {
        fprintf(stderr, "bench_flash: uimon did not start\n");
        return 1;
    }
    sim::Outcome out = sb.run(
        {"/bin/sh", "-c", "exec /app/bin/bench_burn /tmp/package.rom > /tmp/bench.txt"}, 600);
    if (!out.exited(0)) {
        fprintf(stderr, "bench_flash: bench_burn %s\n%s", out.describe().c_str(),
                sb.syslog_dump().c_str());
        return 1;
    }
    std::istringstream in(sb.read_file("/tmp/bench.txt"));
    std::string word;
    double t_raw = 0, t_burn = 0, t_ui = 0, t_read = 0;
    long idle = 0, peak = 0, anon_idle = 0, anon_peak = 0;
    in >> word >> t_raw >> word >> t_burn >> word >> idle >> peak >> anon_idle >> anon_peak >>
        word >> t_ui >> word >> t_read;
    const double mib = 40.0;
    const double ratio = t_burn / t_raw;
    printf("flash: burn_partitions %.0f MiB/s, the baseline of what it must do %.0f MiB/s (40 MiB "
           "in a 48 MiB partition, tmpfs, uimon)\n",
           mib / t_burn, mib / t_raw);
    printf("flash: of the baseline's %.1f ms, its 384 progress messages alone take %.1f ms\n",
           t_raw * 1e3, t_ui * 1e3);
    printf("flash: burn_partitions takes %.2f times the baseline's time, %.2f times its "
           "throughput (bar: at most 2.00, at least 0.50) %s\n",
           ratio, 1 / ratio, ratio <= 2.0 ? "ok" : "ABOVE");
    printf("read-back: burn_partitions with each block read back after its write (a device that "
           "requires signatures) %.1f ms, %.2f times the plain one\n",
           t_read * 1e3, t_read / t_burn);
    // A private mapping of a tmpfs file counts its pages as private dirty
    // once read; the anonymous pages show a copy of the image as well.
    const long above = peak - idle;
    printf(
        "memory: private dirty %ld KiB idle, %ld KiB at the peak of flashing: %ld KiB above "
        "(bar: at most 1024) %s\n",
        idle, peak, above, above <= 1024 ? "ok" : "ABOVE");
    const long anon_above = anon_peak - anon_idle;
    printf(
        "memory: anonymous %ld KiB idle, %ld KiB at the peak: %ld KiB above (bar: at most 1024) "
        "%s\n",
        anon_idle, anon_peak, anon_above, anon_above <= 1024 ? "ok" : "ABOVE");
    return 0;
}
