// What uimon makes of a received IPC message: the text it shows and the JSON
// line it records. Pure functions, shared by the tool and its tests.
#pragma once

#include <string>

#include "ipc/ipc.h"

namespace uimon
{

// The state broadcast of the upgrade run (sent to ids 1..10).
constexpr int IPC_MSG_UPGRADE_STATE = 4;

// The meaning of a failure ID shown by a failed upgrade run: the UPD_MSG_ /
// UPD_RET_ name of a result code, or the run's own cause for -192, -199,
// -190, -198, -193, -197, -196, 0 and -1; "unknown failure" otherwise.
std::string failure_meaning(int id);

// "UPGRADE_STATE_CHECK_FAILED" (1), "UPGRADE_STATE_UPGRADING" (2),
// "UPGRADE_STATE_KILLAPPS_FAILED" (3), or "unknown state".
std::string state_name(int state);

// "[#####.....]  50%" with width marks; percent is clamped to 0..100 for
// the bar, the number is shown as received.
std::string progress_bar(int percent, int width);

// What a message received on id receiver means, as one line without a line
// break: "progress 30%", "upgrade failed: ID -190 (watchdog time not set to
// 0), countdown 3", "download info", "state 2 UPGRADE_STATE_UPGRADING" ...
// Header fields beyond msg.len are not looked at.
std::string describe(const IpcMsg &msg, int receiver);

// One JSON object (and a line break) for a message received on id receiver
// at time (seconds since the epoch): time, receiver_id, len, msg_id,
// sender_id, param1, param2 (null for fields beyond len), data as lower-case
// hex (the len - 20 bytes behind the header, "" for none); with a sender
// (the kernel's word on who sent it) also sender_uid, sender_pid and foreign
// (the message is not the upgrader's: its sender is another user).
std::string record_line(const IpcMsg &msg, int receiver, double time,
                        const IpcSender *sender = nullptr, bool foreign = false);

// "[foreign: uid 1000 pid 42] ", the mark of a message of another sender
// than the upgrader's user on uimon's display.
std::string foreign_mark(const IpcSender &sender);

}  // namespace uimon
