// Handover to a newer upgrader tool that the package verification extracted.
#pragma once

#include "rompack/package_view.h"

// Where the verification extracts the tool; a program started from exactly
// this path is the tool itself.
constexpr const char *UPGRADER_TOOL_PATH = "/tmp/upgrader_tool";
// Size of the buffer for the tool's version text.
constexpr int TOOL_VERSION_TEXT_SIZE = 100;

// Results of upgrader_tool_check besides 0 (the tool started).
constexpr int TOOL_NOT_HANDED_OVER = -1;  // nothing to start: the run goes on
constexpr int TOOL_START_FAILED = -2;     // the tool could not be started

// Starts the upgrader tool that the verification extracted in this run
// (view->tool_extracted) in the background. Tests, in this order:
//   1. view or program_path null, or program_path (argv[0]) exactly
//      "/tmp/upgrader_tool" (the running program is the tool) -> -1
//   2. no tool extracted by this run -> -1; whatever is at
//      "/tmp/upgrader_tool" is never started ("... was not extracted by this
//      run, not started" when something is there)
//   3. the text of the tool's version equals UPGRADER_VERSION -> -1
//   4. on a device that requires signatures (view->signature_verified), a
//      tool not newer than this program -> -1 with an error line
//   5. view->tool_fd must be the sealed memory file of the extraction (no
//      write, grow or shrink, seals fixed); otherwise -2 after "... is not
//      kept sealed, not started".
// Then starts the tool's verified bytes from that memory file (never the
// file at the path, which others may have changed, unlinked or linked
// since), with argv[0] "/tmp/upgrader_tool" and, when rom_path is not null,
// rom_path as its one further argument, unaltered and without a shell. Of
// this process's descriptors the tool gets 0, 1 and 2 only (and, for a
// script, the one its interpreter reads it from). The tool becomes a child
// of init: this call does not wait for it and leaves no child process
// behind, but it does learn whether the start was made. Before it is
// started, the tool's process makes itself the holder of the
// upgrader_process lock when that is held (semctrl_adopt: with undo, kept
// across the start), and this call returns only after that. A caller that
// holds the lock with undo lets that go first (semctrl_keep), so that the
// lock stays held until the tool gives it back or its process ends.
// Returns 0 when the tool was started; -1 (TOOL_NOT_HANDED_OVER) from the
// tests above; -2 (TOOL_START_FAILED) when the start failed (not a program
// the kernel can start, no process: "/tmp/upgrader_tool cannot be started:
// <error>").
[[nodiscard]] int upgrader_tool_check(const char *program_path, const char *rom_path,
                                      const PackageView *view);
