// A run's device kept in a directory, and booted again from it: its flash
// (with its bad blocks and page states) and the files that outlive a reboot
// (/config and /data).
#pragma once

#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace devsim {

// The mark that devsim leaves in every folder it keeps runs in (--keep, or
// a new TMPDIR folder): a folder with it is devsim's own, which a later
// --keep may write into again.
constexpr const char *KEEP_MARK = ".devsim";

// The folder to keep a run or a rehearsal in: wanted (made with its parents
// when missing), or when "" a new TMPDIR/<prefix>-XXXXXX (TMPDIR: /tmp when
// unset). An existing folder that holds anything and no KEEP_MARK is
// refused unless force: devsim writes mtdN.img and report.json, names that
// firmware folders hold too. Returns the folder, with KEEP_MARK written; ""
// with *error (the folder and the reason) otherwise.
std::string prepare_keep_dir(const std::string &wanted, const std::string &prefix, bool force,
                             std::string *error);

// Writes text to path (created or truncated), every write checked. Returns
// true; false with *error ("PATH: reason") otherwise, the file removed.
bool write_kept_file(const std::string &path, const std::string &text, std::string *error);

// Keeps the device of sandbox sb in dir (created if need be): its flash
// moved there (sb's programs have ended; its root is removed next), its
// persistent files copied but for the device paths of leave_out (files that
// devsim put there, not the device). Returns true; false with *error set
// when the flash or a directory could not be kept.
bool keep_device(sim::Sandbox &sb, const std::string &dir, const std::vector<std::string> &leave_out,
                 std::string *error);

// Boots the device kept in dir: its flash (unless with_flash is false: sb
// was made with it, SandboxOptions::nand_kept) and persistent files replace
// the new device's of sb, before any program runs. Returns true; false with
// *error set when they could not be loaded.
bool load_device(sim::Sandbox &sb, const std::string &dir, bool with_flash, std::string *error);

}  // namespace devsim
