// sandbox-run: runs a command inside a fresh device sandbox, then prints the
// syslog lines it produced and how it ended.
//
//   sandbox-run [--install HOST_FILE:DEVICE_PATH]... [--file DEVICE_PATH=TEXT]...
//               [--nand DESCRIPTION] [--timeout S] -- COMMAND [ARG]...
//
// --nand gives the device simulated NAND flash (description lines as in
// sim/nand_sim.h, "\n" or ";" between devices); the operation log and the
// block maps are printed after the syslog lines.
//
// Exit status: the command's exit status; 128+N for signal N; 100 when it
// requested a reboot; 124 on time-out; 125 when the sandbox failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace {

constexpr char kUsage[] =
    "usage: sandbox-run [--install HOST_FILE:DEVICE_PATH]... [--file DEVICE_PATH=TEXT]...\n"
    "                   [--nand DESCRIPTION] [--timeout S] -- COMMAND [ARG]...\n";

int usage()
{
    fputs(kUsage, stderr);
    return 125;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s\nRuns COMMAND inside a fresh device root and prints its syslog lines and how it\n"
               "ended.\n\nExit status: the command's; 128+N for signal N; 100 when it requested a\n"
               "reboot; 124 on time-out; 125 when the sandbox could not be made or a bad command line.\n",
               kUsage);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("sandbox-run %s\n", UPGRADER_TOOLS_VERSION);
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> installs, files;
    int timeout = 300;
    sim::SandboxOptions options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        size_t sep;
        if (a == "--install" && (sep = v.find(':')) != std::string::npos)
            installs.emplace_back(v.substr(0, sep), v.substr(sep + 1));
        else if (a == "--file" && (sep = v.find('=')) != std::string::npos)
            files.emplace_back(v.substr(0, sep), v.substr(sep + 1));
        else if (a == "--nand") {
            for (char &c : v)
                if (c == ';')
                    c = '\n';
            options.nand += v + "\n";
        } else if (a == "--timeout")
            timeout = atoi(v.c_str());
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    std::vector<std::string> cmd(argv + i, argv + argc);

    sim::Sandbox sb(options);
    if (!sb.ok()) {
        fprintf(stderr, "sandbox-run: %s\n", sb.error().c_str());
        return 125;
    }
    for (const auto &[host, dev] : installs) {
        if (!sb.install(host, dev)) {
            fprintf(stderr, "sandbox-run: cannot install %s as %s\n", host.c_str(), dev.c_str());
            return 125;
        }
    }
    for (const auto &[dev, text] : files)
        (void)sb.write_file(dev, text);

    sim::Outcome out = sb.run(cmd, timeout);
    for (const sim::SyslogLine &l : sb.syslog())
        printf("syslog <%d> %s\n", l.level, l.text.c_str());
    for (const std::string &op : sb.nand_ops())
        printf("nand %s\n", op.c_str());
    for (int n = 0; n < 64 && !options.nand.empty(); ++n)
        if (sb.exists("/nandsim/mtd" + std::to_string(n) + ".map"))
            printf("map mtd%d %s\n", n, sb.nand_map(n).c_str());
    printf("outcome: %s\n", out.describe().c_str());
    switch (out.kind) {
    case sim::Outcome::Exited:
        return out.value;
    case sim::Outcome::Signaled:
        return 128 + out.value;
    case sim::Outcome::Reboot:
        return 100;
    case sim::Outcome::Timeout:
        return 124;
    case sim::Outcome::Error:
        return 125;
    }
    return 125;
}
