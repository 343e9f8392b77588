// A run's device kept in a directory, and booted again from it: its flash
// (with its bad blocks and page states) and the files that outlive a reboot
// (/config and /data).
#pragma once

#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace devsim {

// Keeps the device of sandbox sb in dir (created if need be): its flash
// moved there (sb's programs have ended; its root is removed next), its
// persistent files copied but for the device paths of leave_out (files that
// devsim put there, not the device). Returns true; false with *error set
// when the flash or a directory could not be kept.
bool keep_device(sim::Sandbox &sb, const std::string &dir, const std::vector<std::string> &leave_out,
                 std::string *error);

// Boots the device kept in dir: its flash and persistent files replace the
// new device's of sb, before any program runs. Returns true; false with
// *error set when they could not be loaded.
bool load_device(sim::Sandbox &sb, const std::string &dir, std::string *error);

}  // namespace devsim
