// devsim's report: the one model of a plan or a run, which the renderers
// beside it show: as JSON (report_json here: what --json prints and the kept
// report.json holds), as text for a terminal (report_text.h) and as a web page
// (html_report.h). simulate.h builds it from a plan or a run.
//
// The report is one JSON object. Members, version 1:
//   report_version    1
//   command           "run", "plan" or "demo"
//   exit_code         devsim's own exit status (below)
//   error             what kept devsim from doing its work (only then)
//   package           what `rompack info --json` shows of the package
//   device            the device description: hwid, mcu_ver, versions, env,
//                     partitions (id, start, size, blocks, bad_blocks and the
//                     simulator's faults)
//   verification      result, result_name, accepted, same_version,
//                     encrypt_type, tool_version: rom_pack_check on the device;
//                     rom_version_installed (or null) and
//                     older_than_installed: a device that requires
//                     signatures refuses an older package
//                     (UPD_MSG_ROM_VERSION_OLDER), a plain one installs it
//   plan              per partition header: index, partition_id, kind,
//                     examined, installed_version, package_version, size,
//                     burn (what the verification plans: false for every
//                     partition of a refused package), reason. This is
//                     devsim's own verification on a twin of the device,
//                     not what the run did: see partitions[].done
//   tool_plan         null, or where the verification extracts an upgrader
//                     tool (result 11) the walk after the handover: the
//                     same verification with the tool there, as the tool
//                     checks the package, {verification, plan} as above;
//                     partitions[].planned follows it
// run and demo only (a run ends when every process of the device but the
// stand-in UI has ended: after a handover to an upgrader tool, the tool's
// run is the rest of the upgrade, and the members below say how the whole
// upgrade ended):
//   mode              "file" or "buffer"
//   start_time        the upgrader's start, seconds since the epoch; 0 with
//                     --stable, whose times count from the start on the
//                     device program's clock of pauses: each event at the
//                     sum of the pauses the program asked for before it, as
//                     the simulated clock's library counts them (and whose
//                     files are named by their names in the kept directory)
//   duration_s        until it ended, on the device's clock (--stable: all
//                     the pauses it asked for)
//   clock             {fast, wall_s (the host's time the run took; with
//                     --stable its duration on the pause clock),
//                     skipped_s (how far the device clock ran ahead; with
//                     --stable the duration with --fast, else 0)}
//   verdict           "succeeded", "same_version", "failed", "no_reboot"
//                     (refused without a failure report, or a tool that
//                     ended so), "power_cut" (the power was cut as asked),
//                     "killed" (the program, or its tool, was ended by a
//                     signal that no power cut sent: a crash) or "error" (the upgrader or its tool did not end;
//                     error says how). (devsim before the tool's run was
//                     followed wrote "handed_over" here.)
//   failure_id        the failure ID the UI was shown, or null
//   result_name       the result code's name behind it (for the run's own
//                     IDs 0 and -1 the code the device logged), else the
//                     ID's meaning; null without a failure
//   failure           null, or where the failure happened: id, meaning,
//                     result, result_name, phrase (plain words),
//                     flash_fault (the first failed flash call: call,
//                     partition, device, operation, offset, length, block,
//                     result, line; or null) and log_lines (the indexes of
//                     the log lines that belong to the failure)
//   end               "exit", "reboot", "signal", "timeout" or "error": how
//                     the upgrader ended, after a handover the tool
//   exit_status       its exit status (null: it did not exit)
//   signal            the signal that ended it, or null
//   reboot_requested  true or false
//   handed_over       the upgrader started an upgrader tool
//   programs          the programs of the upgrade in order, the upgrader
//                     and after a handover the tool: program (the path it
//                     was started as), version (the tool's from the
//                     package, the upgrader's from its first log lines, or
//                     null), pid (inside the device; the log lines name it),
//                     log_lines (how many it wrote), end, exit_status,
//                     signal and reboot_requested as above, handed_over
//   partitions        per device partition: id, size, erase_block, blocks
//                     (a state per erase block: "bad", "written", "padded",
//                     "erased", "twice", "interrupted", "failed" (a
//                     write or erase of it failed in the run) or
//                     "untouched"),
//                     block_map (the same
//                     as letters, BLOCK_LEGEND), bad_blocks, planned (the
//                     index of the package partition planned for it, or
//                     null), data_bytes, matches_package (the flash holds
//                     that data shifted past bad blocks, padded and erased
//                     behind), image (the kept flash image), done
//                     ("written", "differs", "failed", "interrupted",
//                     "not_written" or "not_planned") and why_not (why a
//                     planned write did not happen or failed, else null)
//   ui                every message the device program sent to the UI and
//                     the state listeners (uimon's ids), in the order it
//                     sent them, up to its end or the power cut (its own
//                     record, kept by the simulated clock's library; uimon's
//                     record of what it took in is the kept UI record):
//                     time (when it was sent, on the device's clock),
//                     receiver_id, msg_id, sender_id, param1, param2; only
//                     the messages of the device program's user (the
//                     verdict and failure come from these)
//   foreign_ui        the messages that uimon took in from other users'
//                     processes than the device program's (the kernel's
//                     word, not sender_id), in order: time (arrival; null
//                     with --stable), receiver_id, msg_id, sender_id,
//                     param1, param2, sender_uid, sender_pid
//   pauses_s          the seconds of the fixed pauses the device program
//                     asked for (counted, not timed), whole seconds
//   log               every syslog line of the device: level, text, time
//                     (when it arrived, seconds since the epoch on the
//                     device's clock; on the pause clock with --stable)
//   operations        the simulator's operation log: count (every
//                     operation), calls (the erase and write calls that
//                     --power-cut K counts), by_kind, failed (the first
//                     failed call as in failure.flash_fault, or null), log
//                     (the kept file, one operation a line behind its call
//                     number)
//   power_cut         the erase or write call (from 1) at which the power
//                     was to be cut, its seed, whether it happened and the
//                     call that was cut ({at, seed, cut, operation});
//                     null without --power-cut
//   kept_device       the kept directory whose device this run started on
//                     (--kept-device) and the block maps it started with
//                     ({dir, block_maps: {id: letters}}), or null
//   kept              [{what, path}]: flash images, full log, UI record,
//                     operation log, the device (its flash with its bad
//                     blocks and page states, /config and /data, for
//                     --kept-device) and the report itself
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim {

// devsim's exit statuses.
constexpr int EXIT_UPGRADED = 0;      // run: flashed or same version, reboot requested; plan: accepted
constexpr int EXIT_FAILED = 1;        // run: a failure reported; plan: package rejected
constexpr int EXIT_USAGE = 2;         // bad command line
constexpr int EXIT_NO_REBOOT = 3;     // run: ended without reboot and without failure report
                                      // (after a handover: the tool did)
constexpr int EXIT_SIM_ERROR = 4;     // the simulated device could not be set up or run
constexpr int EXIT_POWER_CUT = 5;     // run: the power was cut as asked
constexpr int EXIT_KILLED = 6;        // run: the device program was ended by a signal (a crash),
                                      // not by a power cut that was asked for

// Block map letters, one per erase block (the states of "blocks" by their
// first letters; twice is T).
constexpr const char *BLOCK_LEGEND =
    "W written, P written with the last data padded with 0xFF, B bad, E erased only, "
    "T a page programmed twice without an erase, I interrupted by a power cut, "
    "F a write or erase of it failed, U untouched";

// The messages of the ui member that the renderers tell apart: to the UI
// process (receiver_id UI_ID) the failure ID and the progress, and the
// upgrade state broadcast to the ids 1 to 10.
constexpr int UI_ID = 210;
constexpr int MSG_FAILED = 0x360001;
constexpr int MSG_PROGRESS = 0x360002;
constexpr int MSG_STATE = 4;

// The report as JSON: indented by two spaces, ending in a newline. The
// same report gives the same bytes.
std::string report_json(const nlohmann::ordered_json &report);

}  // namespace devsim
