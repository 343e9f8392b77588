/*
 * Answers a lone help or version request by printing to standard output, and tells the caller
 * through the return value whether the program is finished or should go on to the upgrade.
 */
#include "upgrader/command_line.h"

#include <cstdio>
#include <cstring>

#include "upgrader/version.h"

namespace {

constexpr char kHelp[] =
    "usage: upgrader              buffer mode: the ROM package comes from the shared image buffer\n"
    "       upgrader ROM_FILE     file mode: the ROM package is the file\n"
    "       upgrader --help | --version\n"
    "\n"
    "The device's firmware upgrader. It acts on the machine it runs on, as root: it\n"
    "links /tmp/reboot, copies /bin to /tmp/bin, drives the board watchdog, stops the\n"
    "device's applications, writes the /dev/mtdN partitions, deletes /config/etc/ and\n"
    "reboots. It belongs on the device (started as /app/bin/upgrader) or inside the\n"
    "device sandbox (sandbox-run); never run it on a build machine.\n"
    "\n"
    "Exit status: 0 the upgrade ended (reboot requested, failure shown on the UI,\n"
    "handover to a newer tool) or a fatal signal was caught; 56 more than two\n"
    "arguments; 67 copying /bin to /tmp failed five times; 255 exactly two arguments\n"
    "or an empty argument vector.\n";

}  // namespace

int upgrader_info_request(int argc, char **argv)
{
    // The count must match exactly, so "--help" followed by a second argument is no request. The
    // null tests come before strcmp, which needs a real string.
    if (argc != 2 || argv == nullptr || argv[1] == nullptr)
        return -1;
    if (strcmp(argv[1], "--help") == 0) {
        (void)fputs(kHelp, stdout);  // nothing to do about a closed stdout
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        // The date and time are those of compiling this source file, so they can differ from the
        // ones in the start-up banner.
        printf("%s %s (built %s %s)\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__, __TIME__);
        return 0;
    }
    return -1;
}
