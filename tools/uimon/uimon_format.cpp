#include "tools/uimon/uimon_format.h"

#include <cstddef>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "basicui/basic_ui.h"
#include "rompack/result_codes.h"

namespace uimon
{

namespace
{

const char *result_name(int code)
{
    // The table macro expands to one case per row, so two rows with the same value would not
    // compile.
    switch (code) {
#define UIMON_RESULT_NAME(name, value, message) \
    case value:                                 \
        return #name;
        UPD_RESULT_TABLE(UIMON_RESULT_NAME)
#undef UIMON_RESULT_NAME
    default:
        return nullptr;
    }
}

// The failure IDs that the upgrade run chooses itself.
const char *run_failure(int id)
{
    switch (id) {
    case -192:
        return "stopping the applications failed";
    case -199:
        return "ROM file missing, or image buffer state failed";
    case -190:
        return "watchdog time not set to 0";
    case -198:
        return "attaching the shared image buffer failed";
    case -193:
        return "the upgrader tool could not be started";
    case -197:
        return "the shared image buffer is another user's";
    case -196:
        return "a lock of the upgrade is held by another user's process";
    case -1:
        return "package verification failed";
    case 0:
        return "ROM file not opened or mapped, or flashing failed";
    default:
        return nullptr;
    }
}

// Whether the header field at offset lies within a message of len bytes.
bool has_field(const IpcMsg &msg, size_t offset)
{
    // The sign is tested first: a negative len cast to size_t would become huge and make every
    // field look present.
    return msg.len >= 0 && static_cast<size_t>(msg.len) >= offset + sizeof(int32_t);
}

std::string number(int value)
{
    return std::to_string(value);
}

}  // namespace

std::string failure_meaning(int id)
{
    // The result table is asked first, so an ID known to both lookups gets its table name.
    if (const char *name = result_name(id))
        return name;
    if (const char *cause = run_failure(id))
        return cause;
    return "unknown failure";
}

std::string state_name(int state)
{
    switch (state) {
    case 1:
        return "UPGRADE_STATE_CHECK_FAILED";
    case 2:
        return "UPGRADE_STATE_UPGRADING";
    case 3:
        return "UPGRADE_STATE_KILLAPPS_FAILED";
    default:
        return "unknown state";
    }
}

std::string progress_bar(int percent, int width)
{
    const int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    // Rounds down, so 37 percent at width 10 gives 370 / 100 = 3 marks and 7 dots. width must not
    // be negative, because both counts are cast to size_t.
    const int filled = clamped * width / 100;
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    char tail[16];
    (void)snprintf(tail, sizeof(tail), "] %3d%%", percent);
    return bar + tail;
}

std::string describe(const IpcMsg &msg, int receiver)
{
    const bool p1 = has_field(msg, offsetof(IpcMsg, param1));
    const bool p2 = has_field(msg, offsetof(IpcMsg, param2));
    const std::string param1 = p1 ? number(msg.param1) : "?";
    const std::string param2 = p2 ? number(msg.param2) : "?";
    // The receiver decides how an id is read: the upgrade state is recognised only on ids other
    // than the UI's, the progress, failure and download messages only on the UI's.
    const bool ui = receiver == IPC_ID_UI;

    if (ui && msg.msg_id == UI_MSG_PROGRESS)
        return "progress " + param1 + "%";
    if (ui && msg.msg_id == UI_MSG_FAILED) {
        if (!p1)
            return "upgrade failed";
        return "upgrade failed: ID " + param1 + " (" + failure_meaning(msg.param1) +
               "), countdown " + param2;
    }
    if (ui && msg.msg_id == UI_MSG_DOWNLOAD_INFO)
        return "download info";
    if (ui && msg.msg_id == UI_MSG_DOWNLOAD_FAILED)
        return "download failed";
    if (ui && msg.msg_id == UI_MSG_DOWNLOAD_OK)
        return "download successful";
    if (!ui && msg.msg_id == IPC_MSG_UPGRADE_STATE)
        return "state " + param1 + " " + (p1 ? state_name(msg.param1) : "unknown state");

    char id[16];
    (void)snprintf(id, sizeof(id), "0x%x", static_cast<unsigned>(msg.msg_id));
    const std::string sender =
        has_field(msg, offsetof(IpcMsg, sender_id)) ? number(msg.sender_id) : "?";
    // A message that ends inside the header counts as 0 data bytes, not as a negative number.
    const int data_len = msg.len > IPC_HEADER_SIZE ? msg.len - IPC_HEADER_SIZE : 0;
    return "message " + std::string(id) + " from " + sender + " to " + number(receiver) +
           ": param1 " + param1 + ", param2 " + param2 + ", " + number(data_len) + " data bytes";
}

std::string foreign_mark(const IpcSender &sender)
{
    return "[foreign: uid " + std::to_string(sender.uid) + " pid " + std::to_string(sender.pid) +
           "] ";
}

std::string record_line(const IpcMsg &msg, int receiver, double time, const IpcSender *sender,
                        bool foreign)
{
    auto field = [&msg](size_t offset, int32_t value) -> nlohmann::ordered_json {
        if (has_field(msg, offset))
            return value;
        return nullptr;
    };
    static const char hex[] = "0123456789abcdef";
    std::string data;
    for (int i = 0; i < msg.len - IPC_HEADER_SIZE; ++i) {
        data += hex[msg.data[i] >> 4];
        data += hex[msg.data[i] & 0x0f];
    }
    nlohmann::ordered_json line;
    line["time"] = time;
    line["receiver_id"] = receiver;
    line["len"] = msg.len;
    line["msg_id"] = field(offsetof(IpcMsg, msg_id), msg.msg_id);
    line["sender_id"] = field(offsetof(IpcMsg, sender_id), msg.sender_id);
    line["param1"] = field(offsetof(IpcMsg, param1), msg.param1);
    line["param2"] = field(offsetof(IpcMsg, param2), msg.param2);
    line["data"] = data;
    if (sender != nullptr) {
        line["sender_uid"] = sender->uid;
        line["sender_pid"] = sender->pid;
        line["foreign"] = foreign;
    }
    return line.dump() + "\n";
}

}  // namespace uimon
