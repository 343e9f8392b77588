// The upgrade run: from the choice of the image source to the reboot request.
//
// The run owns, for the life of the process, the CBasicUI object, the
// environment table and the verified view of the package (the ROM header
// copy, the 14 partition header copies, the 14 burn flags, the block tags and
// the extracted tool, rompack/package_view.h); the verification fills the
// view, the flasher and the tool handover read it.
// Every way out of the run ends the process; there is no loop back.
#pragma once

// The state broadcast to the local services (IPC ids 1 to 10): message id
// and the values sent as param1.
constexpr int IPC_MSG_UPGRADE_STATE = 4;
constexpr int UPGRADE_STATE_CHECK_FAILED = 1;
constexpr int UPGRADE_STATE_UPGRADING = 2;
constexpr int UPGRADE_STATE_KILLAPPS_FAILED = 3;

// Failure IDs shown on the UI by a failed run, besides the verification's
// own negative result.
constexpr int RUN_FAILED_KILLAPPS = -192;      // stopping the applications failed
constexpr int RUN_FAILED_NO_IMAGE = -199;      // ROM file missing, or image buffer state failed
constexpr int RUN_FAILED_WATCHDOG = -190;      // watchdog time not set to 0 in 3 tries
constexpr int RUN_FAILED_NO_SEGMENT = -198;    // the shared image buffer could not be attached
constexpr int RUN_FAILED_IMAGE_OR_FLASH = 0;   // ROM file not opened or mapped; flashing failed
constexpr int RUN_FAILED_TOOL_START = -193;    // the extracted upgrader tool could not be started
// A lock of the run (upgrader_process, upgrader_tool_process, the image
// buffer's) is held by a running process of another user than root (for the
// image buffer's: than root or the downloader's user): not an upgrader, not
// the downloader.
constexpr int RUN_FAILED_LOCK_FOREIGN = -196;
// A device that requires signatures: the image buffer was created or is
// owned by another user than root or the downloader's user.
constexpr int RUN_FAILED_SEGMENT_FOREIGN = -197;

// The one start path of the installed program, and the start path prefix of
// the upgrader tool (its first 18 characters).
constexpr const char *UPGRADER_INSTALLED_PATH = "/app/bin/upgrader";
constexpr const char *UPGRADER_TOOL_PATH_PREFIX = "/tmp/upgrader_tool";

// Start-up actions of the run, called by upgrader_main at its marks:
// Creates the CBasicUI object on the heap (first of all, before the logger
// is open, so its constructor's debug line is not written).
void upgrade_run_create_ui();
// Clears the environment table and sets the own IPC id to IPC_ID_UPGRADER.
void upgrade_run_prepare();
// The early exit of the program, owned here with the objects it releases:
// ipc_unregister, log_close, then the CBasicUI object destroyed and freed;
// returns value. Start-up takes it on its own failures, the run when its UI
// initialisation fails. No other way out of the program destroys the object
// or unregisters.
int upgrade_run_early_exit(int value);

// The run, after start-up: argc 1 is buffer mode (the image from the shared
// image buffer), argc 2 file mode (argv[1] is the ROM file). Returns -1 at
// once for any other argument count ("arg error please check!"), and 0 on
// every other way out: the reboot requested (and not granted), a failure
// reported to the UI, the handover to the upgrader tool, a refused start
// path, a process lock held by another upgrader. A handover that is not made never ends
// the run: the partitions after the tool partition are examined then (as
// though it had been skipped) and the run goes on with them, or fails; a
// tool that cannot be started is a failure reported to the UI
// (RUN_FAILED_TOOL_START). A failed UI initialisation takes the
// early exit with the value 0. Pauses of whole seconds pace it.
//
// The process locks are taken with undo (semctrl_trylock_undo), so that the
// kernel gives them back should the run be killed; a lock held by a process
// that has ended is taken over, one held by a running process of another
// user than root fails the run (RUN_FAILED_LOCK_FOREIGN). A handover passes
// upgrader_process to the tool's process (upgrader/tool_handover.h). The
// image buffer's lock is taken as its producer takes it (without undo),
// waited for while root or the downloader's user (UPGRADER_DOWNLOADER_UID)
// holds it, taken over from a holder that has ended, and not waited for
// when another user's process holds it (RUN_FAILED_LOCK_FOREIGN).
[[nodiscard]] int upgrade_run(int argc, char **argv);
