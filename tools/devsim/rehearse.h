// devsim rehearse: one package on many simulated devices, each in its own
// sandbox, several at once, and optionally a power cut at every erase and
// write of each device's run followed by a run on the device the cut left.
//
// Every run is a `devsim run` of its own (a child process of devsim, its
// report kept in the rehearsal's folder), so runs share nothing but the
// package file. The rehearsal's report is one JSON object (rehearse_text and
// render_rehearse_html render it). Members, version 1:
//   report_version  1
//   command         "rehearse"
//   exit_code       0: every device ended as expected and every cut was
//                   repaired; 1: not so; 4: a run could not be done
//   package         {file, size, rom_version (null: the header is
//                   unreadable), sha256 (of the file, in hex)}
//   clock           {fast}: the runs on the simulated clock (default) or not
//   jobs            runs at once
//   wall_s          the host's time the whole rehearsal took
//   keep            the folder with the runs' reports (DIR/<device>/...),
//                   null when nothing was kept
//   disk            {kept_bytes: what the rehearsal left on disk (the
//                   folder's blocks, each file once), run_bytes: the disk
//                   one run takes at most while it runs (its device root
//                   and kept device; the package is one copy for all),
//                   peak_bytes: jobs times that}
//   summary         {devices, as_expected, cuts, repaired, not_repaired,
//                   errors}
//   devices         per device, in the order given:
//     name            the description's file name without .toml
//     description     its path
//     expect          the expect key ("installed" unless it says otherwise)
//     outcome         {kind: "installed", "up_to_date", "refused", "failed",
//                     "no_reboot", "killed" or "error" (after a handover, how the
//                     tool's run ended); failure_id,
//                     result_name (null unless refused or failed); where
//                     (failed: the last erase or write, "mtd3 write 0x40000
//                     (block 2)"); written: the partition ids flashed;
//                     verdict and exit_code of the run; duration_s on the
//                     device's clock; error}
//     as_expected     the outcome is what expect says
//     report          the run's report.json (null when not kept)
//     power_cut       null without --power-cut, else {operations (the erase
//                     and write calls of the run), cuts: [{at, status:
//                     "repaired", "not_repaired", "not_reached" or "error",
//                     operation (the ops.log line cut), difference (the
//                     first, for not_repaired), kept (the folder of the cut
//                     and repair runs, kept only when not repaired; for an
//                     error the report of the run that failed),
//                     reproduce (not_repaired only: the two devsim run
//                     commands, the cut with its seed and the run on the
//                     device it left, that make them again)}],
//                     repaired, not_repaired}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

// The most runs at once (-j).
constexpr int REHEARSE_MAX_JOBS = 512;

struct RehearseOptions {
    std::string package;
    std::vector<std::string> devices;  // description files or folders of *.toml
    // "" none, "all", or a list of calls "K,K,..".
    std::string power_cut;
    // 1..REHEARSE_MAX_JOBS, or 0: rehearse_jobs's default.
    int jobs = 0;
    bool fast = true;
    // "" = a new /tmp/devsim-rehearse-*, removed at the end but for the
    // runs of cuts that were not repaired; else every device's uninterrupted
    // run is kept there too.
    std::string keep_dir;
    bool force = false;    // keep_dir may hold files devsim did not keep there
    std::string upgrader;  // for every device, instead of its description's or the build's
    bool live = true;      // a line per finished device on stderr
};

// The default number of runs at once: on the simulated clock twice the CPUs
// this process may run on (its affinity), since the runs compute; in real
// time as many as the budget allows, since they wait in the device's
// pauses. Both at most REHEARSE_MAX_JOBS and within the budget: half the
// available memory and half the free disk where the runs go (TMPDIR and
// the rehearsal's folder), at run_memory and run_disk bytes per run.
int rehearse_jobs(bool fast, uint64_t run_memory, uint64_t run_disk, const std::string &folder);

// Checks a -j value: "" when it is a whole number from 1 to
// REHEARSE_MAX_JOBS, else what is wrong.
std::string check_jobs(const std::string &text);

// Runs the rehearsal; the report as above. *usage_error is set (and the
// report is empty) when the options cannot be used (an unreadable folder, a
// bad cut list or expect key).
nlohmann::ordered_json rehearse(const RehearseOptions &options, std::string *usage_error);

// The report for a terminal.
std::string rehearse_text(const nlohmann::ordered_json &report);

}  // namespace devsim
