// One upgrade run on the simulated device of sim/device.h, as vm_device does
// it inside the VM on the kernel's flash and the host-side tests do it on the
// NAND simulator with the same description: uimon as the UI process, the
// package at /data/upgrade.rom (in buffer mode fed into the shared image
// buffer by shmfeed inside the device), the real upgrader until it requests
// the reboot or ends.
#pragma once

#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "sim/device.h"

namespace vmtest {

struct DeviceRun {
    std::string setup;     // "" when the device came up, else what failed
    std::string outcome;   // how the upgrader ended (sim::Outcome::describe)
    std::string progress;  // the UI's progress values in order, "P,P,..."
    std::string failures;  // the failure IDs shown, in order, "ID,ID,..."
    bool config_etc_kept = false;
    std::string syslog;
};

inline constexpr const char *kDevicePackage = "/data/upgrade.rom";

// Runs the upgrader of device on package; before(device) runs once the
// device stands, before uimon starts (to put older contents on its flash).
template <typename Before>
DeviceRun run_device(sim::Device &device, const std::vector<uint8_t> &package, bool buffer,
                     Before before)
{
    DeviceRun r;
    if (!device.ok()) {
        r.setup = device.error();
        return r;
    }
    if (!before(device)) {
        r.setup = "older contents";
        return r;
    }
    if (!device.start_ui() || !device.put_package(kDevicePackage, package) ||
        (buffer && !device.feed_buffer(kDevicePackage, 0))) {
        r.setup = "uimon, the package or shmfeed";
        return r;
    }
    std::vector<std::string> argv = {sim::DEVICE_UPGRADER};
    if (!buffer)
        argv.push_back(kDevicePackage);
    const int id = device.start_upgrader(argv);
    const sim::Outcome outcome = id < 0 ? sim::Outcome{} : device.sandbox().wait(id, 300);
    r.outcome = outcome.describe();
    for (const sim::UiMessage &m : device.ui_messages()) {
        if (m.receiver_id != 210)
            continue;
        std::string &list = m.msg_id == UI_MSG_PROGRESS ? r.progress : r.failures;
        if (m.msg_id == UI_MSG_PROGRESS || m.msg_id == UI_MSG_FAILED)
            list += (list.empty() ? "" : ",") + std::to_string(m.param1);
    }
    r.config_etc_kept = device.sandbox().exists("/config/etc");
    r.syslog = device.sandbox().syslog_dump();
    return r;
}

}  // namespace vmtest
