// The report's members (report.h) built from what a plan or a run left: the
// verification's record, the device's log and UI messages, the flash and
// the simulator's operation log. Pure functions of those records; running
// the device is simulate.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "findings.h"
#include "inspect.h"
#include "rompack/rom_format.h"
#include "sim/device.h"

namespace devsim {

// What the verification left behind, as the plan process hands it over.
struct PlanRecord {
    int32_t result;
    int32_t encrypt_type;
    uint32_t tool_version[VERSION_WORDS];
    RomHeader rom_header;
    PartitionHeader headers[ROM_MAX_PARTITIONS];
    int32_t burn_flags[ROM_MAX_PARTITIONS];
};

// The log member: every syslog line as {level, text, time}.
nlohmann::ordered_json log_json(const std::vector<sim::SyslogLine> &syslog);

// Whether the package of header h is older than device d's installed ROM
// version (a version of four numbers, the environment dump's first).
bool older_than_installed(const RomHeader &h, const sim::DeviceSpec &d);

// The result of a device that requires signatures where the verification
// of a plain one gave result: its rollback check comes after the board and
// the environment table, before the partition walk, so a package older
// than the installed version (older) is refused with
// UPD_MSG_ROM_VERSION_OLDER unless a stage before it failed.
int result_with_rollback(int result, bool older);

// The verification member of record r, for the package's header h on
// device d (whose installed RomVersion it is compared with).
nlohmann::ordered_json verification_json(const PlanRecord &r, const RomHeader &h,
                                         const sim::DeviceSpec &d);

// The plan member: per partition header of the package, what the
// verification of r planned and why, against the installed versions of d.
nlohmann::ordered_json plan_json(const PlanRecord &r, const PackageInfo &info,
                                 const sim::DeviceSpec &d);

// The data the package puts on the flash for header h: the stored bytes
// of image (not copied) with the head decrypted as the flasher does (head
// replaces their first bytes); size 0 when h's range lies outside image.
struct FlashedData {
    const uint8_t *data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> head;
};
FlashedData flashed_data(const uint8_t *image, size_t image_len, const PartitionHeader &h,
                         int32_t encrypt);

// The simulator's block map letter (sim/nand_sim.h) as the report's
// (BLOCK_LEGEND).
char report_letter(char nand_letter);

// One member of partitions for device partition p without done and
// why_not: its block states from the simulator's map and the failed
// calls of ops, and, when data (the package's data planned for it at
// index planned) is given, whether flash holds them shifted past the bad
// blocks, padded and erased behind. kept: the path of its kept image.
nlohmann::ordered_json partition_json(const sim::FlashPartition &p, std::string_view flash,
                                      const std::string &map, const std::vector<FlashOp> &ops,
                                      const FlashedData *data,
                                      nlohmann::ordered_json planned, const std::string &kept);

// The ui member: every message the device program sent to the UI and the
// state listeners, in the order it sent them.
nlohmann::ordered_json ui_json(const std::vector<sim::UiMessage> &ui);

// One program of a run's upgrade: the upgrader, and the upgrader tool it
// handed over to.
struct ProgramPart {
    std::string program;  // the path it was started as
    std::string version;  // "" when not known
    pid_t pid = 0;        // inside the device; 0 when not known
    sim::Outcome end;     // how it ended; Reboot: the device rebooted at its request
    bool handed_over = false;
};

// The PID in a device program's log line ("upgrader pid4,tid4,l6: ..."); 0
// for a line without one.
pid_t logged_pid(const sim::SyslogLine &line);

// The report's name of how a program ended: "exit", "signal", "reboot",
// "timeout" or "error".
std::string end_name(const sim::Outcome &out);

// The programs member: per program of parts, in order, where it was
// started, its version (a program without one given: the one its first log
// lines announce), its PID, how many log lines it wrote, how it ended and
// whether it handed over.
nlohmann::ordered_json programs_json(const std::vector<ProgramPart> &parts,
                                     const std::vector<sim::SyslogLine> &log);

// The foreign_ui member: the messages of other users' processes, in order,
// as ui_json with sender_uid and sender_pid.
nlohmann::ordered_json foreign_ui_json(const std::vector<sim::UiMessage> &foreign);

// v rounded to digits decimals.
double rounded(double v, int digits);

// The last erase or write of the operation log was cut short by the power.
bool power_was_cut(const std::vector<std::string> &ops);

// The run's events on the device program's own clock of pauses: for each
// line of the log member and each message of the ui member (in their
// order) the seconds of the pauses the program asked for from its start to
// that event, and all of them until it ended (sim/sim_clock.h measures them).
struct PauseClock {
    std::vector<double> log;
    std::vector<double> ui;
    double end = 0;
};

// Turns the report of a run into the one --stable gives: times on the
// pause clock, files by their names (its definition says how).
void make_stable(nlohmann::ordered_json *report, const PauseClock &pauses);

}  // namespace devsim
