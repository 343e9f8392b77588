// devsim's work: the burn plan of a package on a simulated device, and a
// whole upgrade run of the real upgrader on it, each ending in one report
// (report.h lists its members).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "report.h"
#include "sim/device.h"

namespace devsim {

struct Options {
    std::string package;     // host path
    bool buffer = false;     // through the shared image buffer (shmfeed)
    sim::DeviceSpec device;  // the simulated device
    std::string keep_dir;    // where the log, record and flash images go ("" = a new /tmp dir)
    // keep_dir may hold files that devsim did not keep there (they may be
    // replaced); without it such a folder is refused (kept_device.h).
    bool force = false;
    bool live = true;        // show the progress on stderr while the run goes
    std::string command = "run";  // as the report names it ("run", "demo")
    // The power is cut at this erase or write call of the run (from 1; 0:
    // never), with damage chosen from cut_seed (sim/nand_sim.h).
    uint32_t power_cut = 0;
    uint64_t cut_seed = 0;
    // Reports that compare: times relative to the start and rounded to
    // whole seconds (start_time 0), files by their names in the kept
    // directory instead of host paths.
    bool stable = false;
    // The kept directory of an earlier run: its folder KEPT_DEVICE holds
    // that run's device (the flash with its bad blocks and page states,
    // /config and /data), which this run boots afresh (a new sandbox, new
    // IPC objects, empty /tmp) instead of a new device. "" for a new one.
    std::string kept_device;
    // The description file of the device (an absolute path; "" for the
    // default device), kept with the device (KEPT_DESCRIPTION) so that
    // --kept-device boots it as it was described.
    std::string description;
    // A copy of the package that nothing changes (rehearse's own), put into
    // the device root as a second name (a hard link) instead of a copy; ""
    // to copy the package. A run that changes it ends in an error.
    std::string package_copy;
    // The verification's record (the burn plan) written to plan_out, or
    // read from plan_in instead of verifying the package on a twin of the
    // device: an earlier run's of the same package and description, whose
    // verification comes out the same (rehearse's cut and repair runs).
    std::string plan_out;
    std::string plan_in;
    // The device's own clock (sim/sim_clock.h): its pauses pass at once
    // while nothing else runs on it. The device program is the same.
    bool fast = false;
};

// The folder of a run's kept directory that holds its device.
constexpr const char *KEPT_DEVICE = "device";
// The file in it that names the device's description (one line, the
// absolute path; empty for the default device).
constexpr const char *KEPT_DESCRIPTION = "description";

// The burn plan: the real verification inside a fresh simulated device.
// Returns the report; its exit_code is EXIT_UPGRADED when the
// package would be accepted (0, a newer tool, or the same version),
// EXIT_FAILED when it is rejected, EXIT_SIM_ERROR when nothing could be run.
nlohmann::ordered_json plan(const Options &options);

// A whole run of the real upgrader; the report as above.
nlohmann::ordered_json run(const Options &options);

}  // namespace devsim
