/*
 * Decides from the debug file whether log lines also go out over raw Ethernet, and starts that
 * transport if so. The checks run in order: the file exists, logging is enabled, and this program
 * is among the listed processes; the first that fails ends the step. The local address comes from
 * a shell command and the server address from the debug file, each with a default. The logger must
 * already be open, because every outcome is logged.
 */
#include "upgrader/maclog_activation.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "config/ini.h"
#include "log/log.h"
#include "log/mac_protocol.h"
#include "log/maclog.h"
#include "shell/shell.h"

namespace {

constexpr const char *STEP = "_cfg_maclog_init";
constexpr const char *PROCESS_NAME = "upgrader";
constexpr const char *DEBUG_FILE = "/data/debug_file";
constexpr const char *SECTION = "LOGSERVER";
constexpr const char *LOCAL_MAC_COMMAND = "cat /tmp/env.conf |grep HWA_0 | cut -d' ' -f2";
constexpr const char *DEFAULT_LOCAL_MAC = "0A:3E:91:00:00:00";
constexpr const char *DEFAULT_SERVER_MAC = "FF:FF:FF:FF:FF:FF";
constexpr const char *INTERFACE = "br0";
constexpr int ENABLE_SIZE = 64;
constexpr int MAC_SIZE = 64;
constexpr int PROCESS_SIZE = 256;

// Only the first occurrence of name is looked at, and it must be a whole item.
bool process_listed(const char *list, const char *name)
{
    // An empty list gives no hit. Testing hit == list first keeps hit[-1] from reading before the
    // string. Blanks are not skipped: "a,upgrader" matches, "a, upgrader" does not.
    const char *hit = strstr(list, name);
    if (hit == nullptr)
        return false;
    const char after = hit[strlen(name)];
    return (hit == list || hit[-1] == ',') && (after == '\0' || after == ',');
}

}  // namespace

void _cfg_maclog_init()
{
    if (access(DEBUG_FILE, F_OK) != 0) {
        log_error("%s:debug file no exsit!!!normal quit!!!", STEP);
        return;
    }

    // A missing key leaves the default in place, so the lookup result adds nothing.
    char enable[ENABLE_SIZE];
    (void)ini_get_value(SECTION, "enable", enable, ENABLE_SIZE, "0", DEBUG_FILE);
    // Text that does not start with a number also yields 0 and so counts as disabled, while "2" or
    // "-1" enables.
    if (strtol(enable, nullptr, 10) == 0) {
        log_error("%s:logserver no enable!!!normal quit!!!", STEP);
        return;
    }

    char local_mac[MAC_SIZE];
    char line[POPEN_LINE_SIZE];
    if (popen_read_line(LOCAL_MAC_COMMAND, line) != 0) {
        strcpy(local_mac, DEFAULT_LOCAL_MAC);
    } else {
        strncpy(local_mac, line, sizeof(local_mac) - 1);
        // strncpy writes no terminator when the line has 63 or more characters, so it is set here.
        local_mac[sizeof(local_mac) - 1] = '\0';
    }

    char server_mac[MAC_SIZE];
    char process[PROCESS_SIZE];
    (void)ini_get_value(SECTION, "mac", server_mac, MAC_SIZE, DEFAULT_SERVER_MAC,
                        DEBUG_FILE);
    (void)ini_get_value(SECTION, "process", process, PROCESS_SIZE, "", DEBUG_FILE);

    // "all" counts only as the whole value. A missing process key leaves the empty default, which
    // fails both tests and ends the step.
    if (strcasecmp(process, "all") != 0 && !process_listed(process, PROCESS_NAME)) {
        log_error("%s:pszName(%s) not in szProcess(%s)!!!normal quit!!!", STEP, PROCESS_NAME,
                  process);
        return;
    }

    log_error("%s:szLocalMac(%s) szLogServerMac(%s) pszName(%s)", STEP, local_mac, server_mac,
              PROCESS_NAME);
    // A transport that does not start leaves the log on syslog alone; start-up goes on.
    (void)maclog_init(MACLOG_ETHERTYPE, local_mac, INTERFACE, server_mac);
}
