/*
 * Turns the records of a run into facts and plain words. The flash log is parsed once into a list
 * of FlashOp, and the numbering, counting, failure and block map functions work from that list, so
 * they agree on call numbers and on what failed. For the device's log, logged_failure_name picks
 * the name that failure_lines then takes to collect the lines around it. The rest words codes,
 * verdicts and report members, with a fallback for values it does not recognise. No state is kept
 * between calls.
 */
#include "tools/devsim/findings.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "rompack/result_codes.h"

namespace devsim {

namespace {

using json = nlohmann::ordered_json;

// Decides which operations get a call number and which can mark blocks. Adding a kind here would
// shift the number of every later call, and with it the meaning of K.
bool is_call(const std::string &kind) { return kind == "erase" || kind == "write"; }

// Base 0 accepts "0x20000" as well as "131072". *ok is true only when the whole text was consumed,
// so "ok" or "12x" is rejected, as is an empty string; the returned value means something only
// then.
uint64_t number(const std::string &s, bool *ok)
{
    char *end = nullptr;
    const unsigned long long v = strtoull(s.c_str(), &end, 0);
    *ok = !s.empty() && end != nullptr && *end == '\0';
    return v;
}

// Drops the text up to the first ": " and the trailing newlines and spaces, so "upgrader:
// UPD_MSG_FLASH_WRITE_ERR\n" becomes the bare name, which callers compare exactly. Text without
// the separator is kept whole.
std::string message_of(const std::string &text)
{
    const size_t sep = text.find(": ");
    std::string m = sep == std::string::npos ? text : text.substr(sep + 2);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    return m;
}

bool says_failure(const std::string &message)
{
    // Tested before the words, because a line that ends in "ret=0" reports success even if it
    // contains "err" or "fail".
    if (message.size() >= 5 && message.compare(message.size() - 5, 5, "ret=0") == 0)
        return false;
    for (const char *word : {"fail", "err", "isnot", "not exist", "ID:", "UPD_MSG_"})
        if (message.find(word) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Splits each line at white space into device, kind, numbers and result. The number of numeric
// fields depends on the kind, so the result's position does too: "mtd2 getbad 0x20000 1" has one
// number and the result "1", while a write has two before its result.
std::vector<FlashOp> parse_flash_ops(const std::vector<std::string> &lines)
{
    std::vector<FlashOp> ops;
    uint32_t calls = 0;
    for (const std::string &l : lines) {
        FlashOp op;
        op.line = l;
        std::istringstream in(l);
        std::vector<std::string> f;
        for (std::string w; in >> w;)
            f.push_back(w);
        if (f.size() >= 2) {
            op.device = f[0];
            op.kind = f[1];
            // Takes the first digit run of the name: "mtdblock2" gives 2. A name without digits
            // leaves mtd at -1.
            const size_t digits = op.device.find_first_of("0123456789");
            if (digits != std::string::npos)
                op.mtd = atoi(op.device.c_str() + digits);
        }
        bool ok = false;
        // The fields after the kind: offset and length for the calls and
        // the faults, offset for getbad and markbad; the result last.
        const size_t values = op.kind == "getinfo" ? 0 : op.kind == "getbad" || op.kind == "markbad" ? 1 : 2;
        // A line too short for its kind keeps the defaults: offset and length 0 and no result.
        if (f.size() >= 2 + values) {
            if (values >= 1)
                op.offset = number(f[2], &ok);
            if (values >= 2)
                op.length = number(f[3], &ok);
            if (f.size() > 2 + values)
                op.result = f[2 + values];
        }
        // Numbers run over all partitions together, starting at 1; a failed call uses up a number
        // as well.
        if (is_call(op.kind))
            op.call = ++calls;
        const bool errno_result = op.result.size() > 1 && op.result[0] == 'E';
        // A write's result is a byte count: 4096 stored of 0x20000 asked is a short write. "ok"
        // and "cut" do not parse as numbers and do not start with E, so neither counts as a
        // failure.
        const uint64_t stored = number(op.result, &ok);
        op.failed = errno_result || (op.kind == "write" && ok && stored < op.length);
        // Every line is kept, even one that could not be split, so ops has one entry per input
        // line in the same order.
        ops.push_back(op);
    }
    return ops;
}

std::string numbered_ops_log(const std::vector<FlashOp> &ops)
{
    std::string out =
        "# The simulated flash's operations in order. The first column numbers the erase and\n"
        "# write calls: the K of devsim run --power-cut K (\"-\" for the queries, not counted).\n";
    // Both formats pad to five columns, so the lines stay aligned up to call 99999; the buffer
    // also holds the ten digits of the largest 32-bit number.
    char num[16];
    for (const FlashOp &op : ops) {
        if (op.call != 0)
            snprintf(num, sizeof(num), "%5u", op.call);
        else
            snprintf(num, sizeof(num), "%5s", "-");
        out += std::string(num) + " " + op.line + "\n";
    }
    return out;
}

// Counts the numbered entries instead of reading the last entry's number, since the log may end in
// a query, whose call is 0.
uint32_t flash_calls(const std::vector<FlashOp> &ops)
{
    uint32_t n = 0;
    for (const FlashOp &op : ops)
        n += op.call != 0 ? 1 : 0;
    return n;
}

json op_json(const FlashOp &op, uint32_t erase_block)
{
    json j;
    j["call"] = op.call != 0 ? json(op.call) : json(nullptr);
    j["partition"] = op.mtd;
    j["device"] = op.device;
    j["operation"] = op.kind;
    j["offset"] = op.offset;
    j["length"] = op.length;
    // With blocks of 0x20000 bytes, offset 0x40000 is in block 2. The block is null when the block
    // size is unknown (0), which also avoids a division by zero, and for getinfo, which has no
    // offset.
    j["block"] = erase_block != 0 && op.kind != "getinfo" ? json(op.offset / erase_block) : json(nullptr);
    j["result"] = op.result;
    j["line"] = op.line;
    return j;
}

// Works from the JSON form, so it also serves a report that was read back; anything without a line
// text gives "?".
std::string call_words(const json &op)
{
    if (!op.is_object() || !op.contains("line") || !op["line"].is_string())
        return "?";
    std::string line = op["line"].get<std::string>();
    const std::string result = op.value("result", std::string());
    // Cuts the result only if the line really ends in a space and that result. The size test comes
    // first because the subtraction is unsigned and would wrap on a shorter line.
    if (!result.empty() && line.size() > result.size() &&
        line.compare(line.size() - result.size() - 1, std::string::npos, " " + result) == 0)
        line.resize(line.size() - result.size() - 1);
    return line;
}

// The pointer refers into ops, so it is valid only while that vector lives and is not changed.
const FlashOp *first_failure(const std::vector<FlashOp> &ops)
{
    for (const FlashOp &op : ops)
        if (op.failed)
            return &op;
    return nullptr;
}

// Replays the calls on one partition in log order, keeping for each block whether its latest
// relevant call failed, and only then writes the letters. The order of ops matters: an erase that
// succeeds clears an earlier failure, but not a later one.
void mark_failed_blocks(const std::vector<FlashOp> &ops, int mtd, uint32_t erase_block,
                        std::string *letters)
{
    if (erase_block == 0)
        return;
    // Sized by the letters, so calls reaching past the end of the map are clipped to it.
    std::vector<bool> failed(letters->size(), false);
    for (const FlashOp &op : ops) {
        if (op.mtd != mtd || !is_call(op.kind))
            continue;
        const uint64_t first = op.offset / erase_block;
        // The last byte decides the last block: offset 0x40000 and length 0x20000 end at 0x5ffff,
        // so with 0x20000-byte blocks only block 2 is touched. Without the -1, block 3 would be
        // marked too. A length of 0 counts as the block at offset.
        const uint64_t last = op.length == 0 ? first : (op.offset + op.length - 1) / erase_block;
        for (uint64_t b = first; b <= last && b < failed.size(); ++b) {
            // A failed call marks every block in its range, even those a short write filled. A
            // successful write clears nothing; only an erase does.
            const size_t at = static_cast<size_t>(b);  // below failed.size()
            if (op.failed)
                failed[at] = true;
            else if (op.kind == "erase" && op.result == "ok")
                failed[at] = false;
        }
    }
    // A block already shown as B keeps that letter, even if a call on it failed.
    for (size_t b = 0; b < failed.size(); ++b)
        if (failed[b] && (*letters)[b] != 'B')
            (*letters)[b] = 'F';
}

// The phrases are listed by hand, so a new result code gives "" until it gets a case here. The
// switch also requires the listed codes to have distinct values.
std::string result_phrase(int code)
{
    switch (code) {
    case UPD_MSG_ARG_ADDR_ERR:
        return "not a ROM package";
    case UPD_MSG_ROM_HEADER_RROM_ERR:
        return "ROM header tail magic wrong";
    case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
        return "ROM header checksum mismatch";
    case UPD_MSG_ROM_CHECKSUM_ERR:
        return "package checksum mismatch";
    case UPD_MSG_OEM_VERSION_ERR:
        return "OEM version does not match";
    case UPD_MSG_MACHINE_ID_ERR:
        return "the package is for another device (device_id)";
    case UPD_MSG_MATCH_ID_ERR:
        return "match id does not match";
    case UPD_MSG_PART_HEADER_RPAT_ERR:
        return "partition header magic wrong";
    case UPD_MSG_PART_HEADER_CHECKSUM_ERR:
        return "partition header checksum mismatch";
    case UPD_MSG_PART_CHECKSUM_ERR:
        return "partition data checksum mismatch";
    case UPD_MSG_PARTITION_ID_ERROR:
        return "partition id not allowed";
    case UPD_MSG_PARTITION_TYPE_ERROR:
        return "flash partition of a wrong type";
    case UPD_MSG_READ_ENV_FAILED:
        return "the environment dump could not be read";
    case UPD_MSG_READ_HWVERSION_FAILED:
        return "the hardware version could not be read";
    case UPD_MSG_ROM_VERSION_SAME:
        return "the same ROM version is installed";
    case UPD_MSG_MTD_ENV_LOSED:
        return "a partition of the package is missing from the device's MTD layout";
    case UPD_MSG_MTD_ADDR_ERR:
        return "a partition's MTD address range is empty or too small";
    case UPD_MSG_MTD_OPEN_ERR:
        return "an MTD device could not be opened";
    case UPD_MSG_FLASH_ERASE_ERR:
        return "an erase of the flash failed";
    case UPD_MSG_FLASH_WRITE_ERR:
        return "a write to the flash failed";
    case UPD_MSG_SET_ENV_FAILED:
        return "the environment could not be set";
    case UPD_MSG_PART_NUM_ERR:
        return "more than 14 partitions";
    case UPD_MSG_PACKAGE_SIGNATURE_ERR:
        return "the package signature is missing or does not hold";
    case UPD_MSG_ROM_VERSION_OLDER:
        return "the package's ROM version is older than the installed one";
    case UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE:
        return "the package excludes the board's microcontroller";
    case UPD_MSG_MODEL_VERSION_ERR:
        return "model version does not match";
    case UPD_MSG_PART_VERSION_SAME:
        return "the same partition version is installed";
    default:
        return "";
    }
}

int result_code_of(const std::string &name)
{
// The table expands this macro once per row into a chain of comparisons of name with the row's
// identifier as text. A row added to the table is found here without further change.
#define DEVSIM_RESULT_CODE(n, value, message) \
    if (name == #n)                           \
        return value;
    UPD_RESULT_TABLE(DEVSIM_RESULT_CODE)
#undef DEVSIM_RESULT_CODE
    return 0;
}

// Goes through the whole log and overwrites name on each match, so the last one wins.
std::string logged_failure_name(const json &log)
{
    std::string name;
    if (!log.is_array())
        return name;
    for (const json &line : log) {
        // Lower levels are more severe: 3 and below count as error level. Lines without a numeric
        // level or a text are skipped, not treated as errors.
        if (!line.is_object() || !line.contains("level") || !line["level"].is_number() || line["level"].get<int>() > 3 ||
            !line.contains("text") || !line["text"].is_string())
            continue;
        const std::string m = message_of(line["text"].get<std::string>());
        // The message must be the name and nothing else. The code must be negative, which drops
        // unknown names (0) as well as names with a positive code.
        if (m.rfind("UPD_MSG_", 0) == 0 && result_code_of(m) < 0)
            name = m;
    }
    return name;
}

// Finds the last error line whose message is exactly name, then widens from it in both directions
// while the neighbours are error lines that say something failed. The result is one unbroken,
// ascending run of indexes, or empty when the name does not occur.
std::vector<size_t> failure_lines(const json &log, const std::string &name)
{
    std::vector<size_t> out;
    if (!log.is_array() || name.empty())
        return out;
    auto error_line = [&](size_t i) {
        const json &l = log[i];
        return l.is_object() && l.contains("level") && l["level"].is_number() &&
               l["level"].get<int>() <= 3 && l.contains("text") && l["text"].is_string();
    };
    // Reads text without checking it, so error_line has to be true for i first; the conditions
    // below keep that order.
    auto message = [&](size_t i) { return message_of(log[i]["text"].get<std::string>()); };
    // log.size() stands for "not found", as no line has that index.
    size_t at = log.size();
    for (size_t i = 0; i < log.size(); ++i)
        if (error_line(i) && message(i) == name)
            at = i;
    if (at == log.size())
        return out;
    size_t first = at, last = at;
    while (first > 0 && error_line(first - 1) && says_failure(message(first - 1)))
        --first;
    while (last + 1 < log.size() && error_line(last + 1) && says_failure(message(last + 1)))
        ++last;
    for (size_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

std::string ending_sentence(const json &r)
{
    if (!r.is_object())
        return "unknown";
    const std::string end = r.value("end", std::string());
    // Gives "?" for an absent or non-numeric member, so an incomplete report still yields a
    // sentence.
    auto number = [&](const char *key) {
        return r.contains(key) && r[key].is_number() ? r[key].dump() : std::string("?");
    };
    const bool cut = r.contains("power_cut") && r["power_cut"].is_object() &&
                     r["power_cut"].value("cut", false);
    // After a handover the end is the tool's (a report of a run that
    // stopped at the handover has no programs member).
    const json programs = r.value("programs", json::array());
    // Two entries are needed because programs[1] is read below as the tool's.
    const bool tool_ran = r.value("handed_over", false) && programs.size() > 1;
    const std::string who = tool_ran ? "the tool" : "the upgrader";
    std::string s;
    if (end == "reboot")
        s = "the device rebooted: " + who + " requested it";
    else if (end == "exit")
        s = who + " exited with status " + number("exit_status") + ", no reboot";
    else if (end == "signal")
        s = who + " was ended by signal " + number("signal") + (cut ? " as by a power loss" : "") +
            ", no reboot";
    else if (end == "timeout")
        s = who + " did not end in time";
    else
        s = who + " could not be run to its end";
    if (tool_ran) {
        const json &tool = programs[1];
        s += ", after the upgrader handed over to " + tool.value("program", std::string("?"));
        if (tool["version"].is_string())
            s += " " + tool["version"].get<std::string>();
    } else if (r.value("handed_over", false)) {
        // Handed over, but no second program was recorded: the ending above is the upgrader's own,
        // and only the handover is added.
        s += ", after handing over to /tmp/upgrader_tool";
    }
    return s;
}

// Builds one line per entry in the order of programs. Each entry needs the members version, pid
// and log_lines, which may be null, because a const json object must have the key that [] looks
// up.
std::vector<std::string> program_lines(const json &r)
{
    std::vector<std::string> out;
    const json programs = r.is_object() ? r.value("programs", json::array()) : json::array();
    if (programs.size() < 2)
        return out;
    for (const json &p : programs) {
        std::string s = p.value("program", std::string("?"));
        if (p["version"].is_string())
            s += " " + p["version"].get<std::string>();
        s += " (";
        if (p["pid"].is_number())
            s += "pid " + p["pid"].dump() + ", ";
        s += p["log_lines"].dump() + " log lines): ";
        if (p.value("handed_over", false))
            s += "handed over, ";
        const std::string end = p.value("end", std::string());
        // The exit status and the signal are read only for the matching end, so an entry needs
        // just the one that applies. A program that handed over gets both parts, as in "handed
        // over, exited with status 0".
        if (end == "exit")
            s += "exited with status " + p["exit_status"].dump();
        else if (end == "signal")
            s += "ended by signal " + p["signal"].dump();
        else if (end == "reboot")
            s += "requested the reboot";
        else if (end == "timeout")
            s += "did not end in time";
        else
            s += "did not end as a program does";
        out.push_back(s);
    }
    return out;
}

// The match is exact, and an unlisted verdict, including an empty one, reads "unknown".
std::string verdict_words(const std::string &verdict)
{
    if (verdict == "succeeded")
        return "succeeded";
    if (verdict == "same_version")
        return "nothing written: the same version is installed";
    if (verdict == "handed_over")  // a report of a devsim that stopped at the handover
        return "handed over to a newer upgrader";
    if (verdict == "failed")
        return "failed";
    if (verdict == "power_cut")
        return "the power was cut";
    if (verdict == "killed")
        return "the device program was ended by a signal (a crash, not a power cut)";
    if (verdict == "no_reboot")
        return "ended without a reboot and without a failure report";
    if (verdict == "error")
        return "the simulated device could not run";
    return "unknown";
}

// Joins up to three parts: what the package carries, whether the device checks it, and what it
// found. A null trailer is not a string and so reads as unknown, which is different from "none",
// where the package end was there but no trailer followed.
std::string signature_words(const nlohmann::ordered_json &sig)
{
    const nlohmann::ordered_json trailer = sig.value("trailer", nlohmann::ordered_json());
    std::string w = !trailer.is_string()    ? "unknown (the package end is not in the file)"
                    : trailer == "present"  ? "trailer present, key id " + sig.value("key_id", std::string("?"))
                    : trailer == "malformed" ? "a malformed trailer"
                                             : "none (no trailer after the package)";
    if (!sig.value("checked", false))
        return w + "; the device checks no signature";
    const std::string status = sig.value("status", std::string("failed"));
    const char *found = status == "good"          ? "good"
                        : status == "missing"     ? "missing: the device refuses an unsigned package"
                        : status == "malformed"   ? "malformed"
                        : status == "unknown_key" ? "signed by a key the device does not hold"
                        : status == "bad"         ? "it does not hold"
                        : status == "outside"     ? "a partition lies outside the signed bytes"
                                                  : "it could not be checked";
    w += "; checked by the device: " + std::string(found);
    // The key is named only for a good signature, as no other status has one that was matched and
    // accepted.
    if (status == "good" && sig.contains("key") && sig["key"].is_string())
        w += " (" + sig["key"].get<std::string>() + ")";
    return w;
}

}  // namespace devsim
