#include "run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "aes/aes128.h"
#include "findings.h"
#include "report.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_globals.h"

namespace devsim {

namespace {

using json = nlohmann::ordered_json;

json result_name(int code)
{
    if (const char *name = upd_result_name(code))
        return name;
    return nullptr;
}

// The installed version the verification compares with: the environment
// dump's entry first, then /app/version.conf.
// The device's installed version of key ("RomVersion", "Mtd2Version"):
// the environment dump's first, as the device looks them up.
json installed_version(const sim::DeviceSpec &d, const std::string &key)
{
    for (const std::string &l : d.env_lines)
        if (l.rfind(key + " ", 0) == 0)
            return l.substr(key.size() + 1);
    auto it = d.versions.find(key);
    if (it != d.versions.end())
        return it->second;
    return nullptr;
}

json installed_version(const sim::DeviceSpec &d, uint32_t id)
{
    return installed_version(d, "Mtd" + std::to_string(id) + "Version");
}

// Why the verification decided as it did for one partition header.
std::string reason(const PlanRecord &r, size_t k, const json &installed, bool examined)
{
    const PartitionHeader &h = r.headers[k];
    if (!examined)
        return "not examined";
    if (h.partition_id > FLASH_PARTITION_ID_MAX)
        return partition_kind(h) == "upgrader_tool" ? "upgrader tool" : "special partition, not flashed";
    if (r.rom_header.process_type == 1)
        return "forced (ROM)";
    if (h.process_type == 1)
        return "forced (partition)";
    if (installed.is_null())
        return "no installed version";
    if (r.burn_flags[k] == 1)
        return "installed version differs";
    // Said only when it is so: the verification leaves a partition for
    // other reasons too.
    return installed == package_version_text(h.partition_version) ? "installed version is the same"
                                                                  : "not planned by the verification";
}

// The checks of the partition walk: a refusal with one of these codes
// stopped at the last partition examined.
bool partition_check_code(int code)
{
    switch (code) {
    case UPD_MSG_PART_HEADER_RPAT_ERR:
    case UPD_MSG_PART_HEADER_CHECKSUM_ERR:
    case UPD_MSG_PART_CHECKSUM_ERR:
    case UPD_MSG_PARTITION_ID_ERROR:
    case UPD_MSG_PARTITION_TYPE_ERROR:
    case UPD_MSG_MTD_ENV_LOSED:
    case UPD_MSG_MTD_ADDR_ERR:
    case UPD_MSG_MTD_OPEN_ERR:
        return true;
    default:
        return false;
    }
}

const char *state_of(char letter)
{
    switch (letter) {
    case 'B':
        return "bad";
    case 'E':
        return "erased";
    case 'W':
        return "written";
    case 'P':
        return "padded";
    case 'X':
        return "twice";
    case 'I':
        return "interrupted";
    case 'F':
        return "failed";
    default:
        return "untouched";
    }
}

std::string name_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

json log_json(const std::vector<sim::SyslogLine> &syslog)
{
    json lines = json::array();
    for (const sim::SyslogLine &l : syslog)
        lines.push_back({{"level", l.level}, {"text", l.text}, {"time", rounded(l.time, 3)}});
    return lines;
}

json verification_json(const PlanRecord &r, const RomHeader &h, const sim::DeviceSpec &d)
{
    json j;
    j["result"] = r.result;
    j["result_name"] = result_name(r.result);
    j["accepted"] = r.result >= 0 || r.result == UPD_MSG_ROM_VERSION_SAME;
    j["same_version"] = r.result == UPD_MSG_ROM_VERSION_SAME;
    j["encrypt_type"] = r.encrypt_type;
    j["tool_version"] = package_version_text(r.tool_version);
    // A device that requires signatures refuses an older release
    // (UPD_MSG_ROM_VERSION_OLDER); a plain one compares texts only.
    j["rom_version_installed"] = installed_version(d, "RomVersion");
    j["older_than_installed"] = older_than_installed(h, d);
    return j;
}

bool older_than_installed(const RomHeader &h, const sim::DeviceSpec &d)
{
    const json installed = installed_version(d, "RomVersion");
    uint32_t words[VERSION_WORDS];
    return installed.is_string() &&
           version_from_text(installed.get<std::string>().c_str(), words) == 0 &&
           version_compare(h.rom_version, words) < 0;
}

int result_with_rollback(int result, bool older)
{
    switch (result) {
    case -1:
    case UPD_MSG_ARG_ADDR_ERR:
    case UPD_MSG_ROM_HEADER_RROM_ERR:
    case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
    case UPD_MSG_PART_NUM_ERR:
    case UPD_MSG_ROM_CHECKSUM_ERR:
    case UPD_MSG_PACKAGE_SIGNATURE_ERR:
    case UPD_MSG_READ_HWVERSION_FAILED:
    case UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE:
    case UPD_MSG_MACHINE_ID_ERR:
    case UPD_MSG_READ_ENV_FAILED:
        return result;
    default:
        return older ? UPD_MSG_ROM_VERSION_OLDER : result;
    }
}

json plan_json(const PlanRecord &r, const PackageInfo &info, const sim::DeviceSpec &d)
{
    json parts = json::array();
    const size_t n = std::min<size_t>(info.partitions.size(), ROM_MAX_PARTITIONS);
    const bool refused = !(r.result >= 0 || r.result == UPD_MSG_ROM_VERSION_SAME);
    // The partition at which a refusal of the walk stopped.
    size_t stopped = n;
    if (refused && partition_check_code(r.result))
        for (size_t k = 0; k < n; ++k)
            if (r.headers[k].magic_num != 0)
                stopped = k;
    for (size_t k = 0; k < n; ++k) {
        const PartitionHeader &stored = info.partitions[k].header;
        const bool examined = r.headers[k].magic_num != 0;
        const json installed =
            partition_kind(stored) == "flash" ? installed_version(d, stored.partition_id) : json(nullptr);
        json p;
        p["index"] = k;
        p["partition_id"] = stored.partition_id;
        p["kind"] = partition_kind(stored);
        p["examined"] = examined;
        p["installed_version"] = installed;
        p["package_version"] = package_version_text(stored.partition_version);
        p["size"] = stored.partition_size;
        const bool accepted = r.result >= 0 || r.result == UPD_MSG_ROM_VERSION_SAME;
        p["burn"] = examined && r.burn_flags[k] == 1 && accepted;
        const char *name = upd_result_name(r.result);
        p["reason"] = k == stopped ? "refused here: " + std::string(name != nullptr ? name : "?") + " (" +
                                         result_phrase(r.result) + ")"
                      : examined && r.burn_flags[k] == 1 && !accepted
                          ? "the package is refused as a whole"
                          : reason(r, k, installed, examined);
        parts.push_back(p);
    }
    return parts;
}

// The data the package puts on the flash for header h: the stored bytes
// with the head decrypted as the flasher does.
FlashedData flashed_data(const uint8_t *image, size_t image_len, const PartitionHeader &h,
                         int32_t encrypt)
{
    FlashedData d;
    if (!range_in_image(h.partition_offset, h.partition_size, image_len))
        return d;
    d.data = image + h.partition_offset;
    d.size = h.partition_size;
    if (encrypt == 1 && d.size >= 1024) {
        d.head.assign(d.data, d.data + 1024);
        decrypt_partition_head(rom_built_in_keys().partition_head_key, d.head.data(), 1024);
    }
    return d;
}

// The simulator's letters (sim/nand_sim.h) as the report's (BLOCK_LEGEND).
char report_letter(char nand_letter)
{
    switch (nand_letter) {
    case '.':
        return 'U';
    case 'X':
        return 'T';
    default:
        return nand_letter;
    }
}

// One device partition: the simulator's block map (a state per block) and
// whether the flash holds the data meant for it: the data fill the good
// blocks in order, the last one padded with 0xFF, the rest erased.
namespace {

// Whether flash[at, at + n) holds the flashed data's bytes [from, from + n).
bool holds(std::string_view flash, size_t at, const FlashedData &d, size_t from, size_t n)
{
    const size_t in_head = from < d.head.size() ? std::min(n, d.head.size() - from) : 0;
    // (No head, as in a package without encryption, has no bytes to point at.)
    return (in_head == 0 || memcmp(flash.data() + at, d.head.data() + from, in_head) == 0) &&
           (n == in_head ||
            memcmp(flash.data() + at + in_head, d.data + from + in_head, n - in_head) == 0);
}

// Whether flash[at, at + n) is all 0xFF.
bool erased(std::string_view flash, size_t at, size_t n)
{
    static const std::string ff(sim::DEVICE_ERASE_BLOCK, '\xff');
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(n - done, ff.size());
        if (memcmp(flash.data() + at + done, ff.data(), k) != 0)
            return false;
        done += k;
    }
    return true;
}

}  // namespace

json partition_json(const sim::FlashPartition &p, std::string_view flash, const std::string &map,
                    const std::vector<FlashOp> &ops, const FlashedData *data, json planned,
                    const std::string &kept)
{
    const size_t eb = p.erasesize != 0 ? p.erasesize : sim::DEVICE_ERASE_BLOCK;
    json blocks = json::array();
    std::string letters;
    for (char c : map)
        letters += report_letter(c);
    mark_failed_blocks(ops, p.id, static_cast<uint32_t>(eb), &letters);
    for (char c : letters)
        blocks.push_back(state_of(c == 'T' ? 'X' : c));
    bool matches = data != nullptr && flash.size() == p.size;
    size_t next = 0;
    for (size_t b = 0; matches && b < flash.size() / eb; ++b) {
        if (std::find(p.bad_blocks.begin(), p.bad_blocks.end(), static_cast<int>(b)) !=
            p.bad_blocks.end())
            continue;
        // The block holds the next data, then 0xFF.
        const size_t n = next < data->size ? std::min(eb, data->size - next) : 0;
        matches = holds(flash, b * eb, *data, next, n) && erased(flash, b * eb + n, eb - n);
        next += n;
    }
    if (data != nullptr && next < data->size)
        matches = false;
    json j;
    j["id"] = p.id;
    j["size"] = p.size;
    j["erase_block"] = eb;
    j["blocks"] = blocks;
    j["block_map"] = letters;
    j["bad_blocks"] = p.bad_blocks;
    j["planned"] = planned;
    j["data_bytes"] = data != nullptr ? json(data->size) : json(nullptr);
    j["matches_package"] = data != nullptr ? json(matches) : json(nullptr);
    j["image"] = kept;
    return j;
}

json ui_json(const std::vector<sim::UiMessage> &ui)
{
    json out = json::array();
    for (const sim::UiMessage &m : ui)
        out.push_back({{"time", m.time},
                       {"receiver_id", m.receiver_id},
                       {"msg_id", m.msg_id},
                       {"sender_id", m.sender_id},
                       {"param1", m.param1},
                       {"param2", m.param2}});
    return out;
}

pid_t logged_pid(const sim::SyslogLine &line)
{
    // "NAME pidN,tidN,lN: message"
    const size_t prefix = line.text.find(": ");
    const size_t at = line.text.find(" pid");
    if (at == std::string::npos || (prefix != std::string::npos && at > prefix))
        return 0;
    const char *digits = line.text.c_str() + at + 4;
    char *end = nullptr;
    const long pid = strtol(digits, &end, 10);
    return end != digits && *end == ',' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

std::string end_name(const sim::Outcome &out)
{
    switch (out.kind) {
    case sim::Outcome::Exited:
        return "exit";
    case sim::Outcome::Signaled:
        return "signal";
    case sim::Outcome::Reboot:
        return "reboot";
    case sim::Outcome::Timeout:
        return "timeout";
    case sim::Outcome::Error:
        break;
    }
    return "error";
}

json programs_json(const std::vector<ProgramPart> &parts, const std::vector<sim::SyslogLine> &log)
{
    static const std::regex banner("Init [^,]*, Version ([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)");
    json out = json::array();
    for (const ProgramPart &p : parts) {
        size_t lines = 0;
        std::string version = p.version;
        for (const sim::SyslogLine &l : log) {
            if (p.pid == 0 || logged_pid(l) != p.pid)
                continue;
            std::smatch m;
            if (version.empty() && lines < 8 && std::regex_search(l.text, m, banner))
                version = m[1];
            ++lines;
        }
        out.push_back({{"program", p.program},
                       {"version", version.empty() ? json(nullptr) : json(version)},
                       {"pid", p.pid != 0 ? json(p.pid) : json(nullptr)},
                       {"log_lines", lines},
                       {"end", end_name(p.end)},
                       {"exit_status", p.end.kind == sim::Outcome::Exited ? json(p.end.value)
                                                                          : json(nullptr)},
                       {"signal", p.end.kind == sim::Outcome::Signaled ? json(p.end.value)
                                                                       : json(nullptr)},
                       {"reboot_requested", p.end.kind == sim::Outcome::Reboot},
                       {"handed_over", p.handed_over}});
    }
    return out;
}

json foreign_ui_json(const std::vector<sim::UiMessage> &foreign)
{
    json out = ui_json(foreign);
    for (size_t i = 0; i < foreign.size(); ++i) {
        out[i]["sender_uid"] = foreign[i].sender_uid;
        out[i]["sender_pid"] = foreign[i].sender_pid;
    }
    return out;
}

double rounded(double v, int digits)
{
    char b[48];
    snprintf(b, sizeof(b), "%.*f", digits, v);
    return strtod(b, nullptr);
}

bool power_was_cut(const std::vector<std::string> &ops)
{
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        std::istringstream in(*it);
        std::string device, op;
        in >> device >> op;
        if (op == "erase" || op == "write")
            return it->size() >= 4 && it->compare(it->size() - 4, 4, " cut") == 0;
    }
    return false;
}

// The report of a run as --stable gives it: times on the device program's
// own clock of pauses, files by their names. Every event (log line, UI
// message, the end) is at the sum of the pauses the program asked for
// before it, as the simulated clock's library counted them: the work
// between pauses takes no time, so the times depend on the program's pauses
// alone, not on how fast or loaded the machine is, and two runs of one
// package give the same report (rounding the measured times does not: a
// run's delays add up over its pauses). The pauses are the program's whole
// time, whether they took their time or passed at once (--fast).
namespace {

// Two programs that run at once (around a handover, the upgrader's last
// lines and the tool's first) interleave their log lines as the machine
// schedules them. On the pause clock the lines of one time are put in the
// order of the programs, each program's in its own order; a line of no
// program keeps the place after the line before it. The failure's line
// indexes follow.
void order_programs_lines(json *report)
{
    json &r = *report;
    if (!r.contains("programs") || r["programs"].size() < 2 || !r["log"].is_array())
        return;
    std::vector<pid_t> pids;
    for (const json &p : r["programs"])
        pids.push_back(p["pid"].is_number() ? p["pid"].get<pid_t>() : 0);
    const json &log = r["log"];
    std::vector<size_t> rank(log.size(), 0);
    for (size_t k = 0; k < log.size(); ++k) {
        const pid_t pid = logged_pid(sim::SyslogLine{0, log[k].value("text", std::string()), 0});
        const auto at = std::find(pids.begin(), pids.end(), pid);
        rank[k] = pid != 0 && at != pids.end() ? static_cast<size_t>(at - pids.begin())
                  : k > 0                      ? rank[k - 1]
                                               : 0;
    }
    std::vector<size_t> order(log.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double ta = log[a].value("time", 0.0), tb = log[b].value("time", 0.0);
        return ta != tb ? ta < tb : rank[a] < rank[b];
    });
    json sorted = json::array();
    std::vector<size_t> moved_to(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        sorted.push_back(log[order[k]]);
        moved_to[order[k]] = k;
    }
    r["log"] = sorted;
    if (r.contains("failure") && r["failure"].is_object()) {
        json lines = json::array();
        for (const json &i : r["failure"]["log_lines"])
            lines.push_back(moved_to[i.get<size_t>()]);
        std::sort(lines.begin(), lines.end());
        r["failure"]["log_lines"] = lines;
    }
}

}  // namespace

void make_stable(json *report, const PauseClock &pauses)
{
    json &r = *report;
    auto seconds = [](double s) { return rounded(s, 3); };
    r["start_time"] = 0;
    r["duration_s"] = seconds(pauses.end);
    r["pauses_s"] = std::llround(pauses.end);
    // The host's time of the run is the machine's, however loaded, not the
    // program's: on the pause clock the run took its duration, all of it
    // skipped on the fast clock.
    if (r.contains("clock") && r["clock"].is_object()) {
        r["clock"]["wall_s"] = r["duration_s"];
        r["clock"]["skipped_s"] = r["clock"].value("fast", false) ? r["duration_s"] : json(0);
    }
    size_t i = 0;
    for (json &m : r["ui"])
        m["time"] = seconds(i < pauses.ui.size() ? pauses.ui[i++] : pauses.end);
    for (size_t k = 0; k < r["log"].size(); ++k)
        r["log"][k]["time"] = seconds(k < pauses.log.size() ? pauses.log[k] : pauses.end);
    order_programs_lines(&r);
    // Another user's messages came in at the machine's times.
    if (r.contains("foreign_ui"))
        for (json &m : r["foreign_ui"])
            m["time"] = nullptr;
    if (r.contains("package") && r["package"].contains("file"))
        r["package"]["file"] = name_of(r["package"]["file"].get<std::string>());
    for (json &p : r["partitions"])
        p["image"] = name_of(p["image"].get<std::string>());
    r["operations"]["log"] = name_of(r["operations"]["log"].get<std::string>());
    for (json &k : r["kept"])
        k["path"] = name_of(k["path"].get<std::string>());
    if (r["kept_device"].is_object())
        r["kept_device"]["dir"] = name_of(r["kept_device"]["dir"].get<std::string>());
}

}  // namespace devsim
