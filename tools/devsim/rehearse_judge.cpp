/*
 * Turns the JSON reports of device runs into short judgements for a rehearsal. outcome_of
 * condenses one report into a kind with details, and meets holds that kind against a device's
 * expect text, which check_expect must have accepted first. first_difference compares the run
 * after a power cut with the uninterrupted one and stops at the first mismatch. The functions keep
 * no state between calls, but outcome_of and first_difference also read the files that a report
 * names, so the kept log and flash images must still be there.
 */
#include "rehearse_judge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "simulate.h"

namespace devsim {

namespace {

using json = nlohmann::ordered_json;

// The first words check_expect accepts. They must be spelled as outcome_of writes them, since
// meets compares the two as strings. The kind "error" is not among them, so no expect text can ask
// for it.
const char *const KINDS[] = {"installed", "up_to_date", "refused", "failed", "no_reboot", "killed"};

std::string hex(uint64_t v)
{
    // Room for the longest result: "0x", 16 hex digits and the terminating zero take 19 bytes.
    char b[24];
    snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Finds the partition by the number in the device name: "mtd3" gives "3", which is compared with
// each id as text. A name without digits or with an unknown number gets the simulator's default
// size.
uint64_t erase_block_of(const json &r, const std::string &device)
{
    const size_t digits = device.find_first_of("0123456789");
    const std::string num = digits == std::string::npos ? "" : device.substr(digits);
    for (const json &p : r["partitions"])
        if (std::to_string(p["id"].get<int>()) == num)
            return p["erase_block"].get<uint64_t>();
    return sim::DEVICE_ERASE_BLOCK;
}

// Only these two block map letters count as faults when a repair run is compared; for every other
// letter the null result tells first_difference to go on.
const char *letter_fault(char c)
{
    switch (c) {
    case 'T':
        return "a page programmed twice without an erase";
    case 'I':
        return "left interrupted";
    default:
        return nullptr;
    }
}

}  // namespace

std::string read_text(const std::string &path)
{
    // Opened at the end so that tellg gives the size; binary mode keeps that size equal to the
    // bytes read, which the image comparison relies on.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return "";
    std::string out(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&out[0], static_cast<std::streamsize>(out.size()));
    // Cuts the text to what was really read, so a short read leaves no zero bytes at the end.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// A report without operations, or a kind that is not listed, counts as 0. outcome_of takes 0 to
// mean that the flash was not touched.
uint32_t erase_and_write_calls(const json &r)
{
    if (!r.contains("operations"))
        return 0;
    const json &k = r["operations"]["by_kind"];
    return k.value("erase", 0u) + k.value("write", 0u);
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_text(path));
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// An operation log line as the report says it: "mtd3 write 0x40000 (block 2) EIO".
std::string describe_op(const json &r, const std::string &line)
{
    std::istringstream in(line);
    std::string device, op, offset, length, result;
    in >> device >> op >> offset >> length >> result;
    // Base 16 accepts the "0x" prefix. With an erase block of 0x20000, offset 0x40000 gives block
    // 2.
    const uint64_t off = strtoull(offset.c_str(), nullptr, 16);
    // Without a partition number there is no block to work out, so the line goes back unchanged;
    // this also covers the empty line erase_or_write returns when it finds nothing.
    if (device.find_first_of("0123456789") == std::string::npos)
        return line;
    return device + " " + op + " " + offset + " (block " +
           std::to_string(off / erase_block_of(r, device)) + ")" +
           (result.empty() || result == "ok" ? "" : " " + result);
}

// The n-th (from 1) erase or write line of an operation log, or the last one
// (n 0). The kept ops.log has comment lines (#) and a first column that
// numbers the erase and write calls ("-" for the queries); the line is
// returned without it.
std::string erase_or_write(const std::vector<std::string> &ops, uint32_t n)
{
    std::string last;
    uint32_t k = 0;
    // A copy, because the call column is cut off it below.
    for (std::string l : ops) {
        const size_t first = l.find_first_not_of(' ');
        if (first == std::string::npos || l[first] == '#')
            continue;
        const size_t end = l.find(' ', first);
        const std::string column = l.substr(first, end == std::string::npos ? end : end - first);
        // "  12 mtd3 write 0x40000" becomes "mtd3 write 0x40000". A first word such as "mtd3" is
        // neither "-" nor all digits, so a line without the column stays whole.
        if (column == "-" || column.find_first_not_of("0123456789") == std::string::npos) {
            // A number with nothing after it is a line without an operation.
            const size_t rest = end == std::string::npos ? end : l.find_first_not_of(' ', end);
            l = rest == std::string::npos ? "" : l.substr(rest);
        }
        std::istringstream in(l);
        std::string device, op;
        in >> device >> op;
        if (op != "erase" && op != "write")
            continue;
        last = l;
        // k is at least 1 here, so n 0 never matches and the loop runs on to the last call.
        // Queries were skipped above and do not advance k.
        if (++k == n)
            return l;
    }
    return n == 0 ? last : "";
}

json outcome_of(const json &r)
{
    json o;
    // Stays for any verdict that no branch below names, "power_cut" among them.
    o["kind"] = "error";
    o["failure_id"] = nullptr;
    o["result_name"] = nullptr;
    o["where"] = nullptr;
    o["written"] = json::array();
    o["verdict"] = r.value("verdict", "error");
    o["exit_code"] = r.value("exit_code", EXIT_SIM_ERROR);
    o["duration_s"] = r.value("duration_s", 0.0);
    o["error"] = r.value("error", "");
    // Written: planned for the package and changed by the run (devsim's own
    // plan can differ from a device program that refuses the package).
    if (r.contains("partitions"))
        for (const json &p : r["partitions"])
            if (!p["planned"].is_null() &&
                p["block_map"].get<std::string>().find_first_of("WPETI") != std::string::npos)
                o["written"].push_back(p["id"]);
    const std::string v = o["verdict"];
    // Separates the two kinds of a failed verdict: with no erase or write call the package was
    // refused, with at least one the upgrade failed midway, and the last such call becomes
    // "where".
    const bool flashed = erase_and_write_calls(r) > 0;
    if (v == "succeeded") {
        o["kind"] = "installed";
        for (const json &p : r.value("partitions", json::array()))
            if (!p["planned"].is_null() && p["matches_package"] != true) {
                // A succeeded verdict alone is not enough: a planned partition whose
                // matches_package is anything but true, null included, turns the outcome into a
                // failure.
                o["kind"] = "failed";
                o["where"] = "mtd" + std::to_string(p["id"].get<int>()) +
                             " does not hold the package's data";
            }
    } else if (v == "same_version") {
        o["kind"] = "up_to_date";
    } else if (v == "failed") {
        o["kind"] = flashed ? "failed" : "refused";
        o["failure_id"] = r.value("failure_id", json());
        o["result_name"] = r.value("result_name", json());
        if (flashed && r.contains("operations"))
            o["where"] = describe_op(
                r, erase_or_write(lines_of(r["operations"].value("log", std::string())), 0));
    } else if (v == "no_reboot" || v == "killed") {
        o["kind"] = v;
    }
    return o;
}

bool meets(const json &expect, const json &outcome)
{
    const std::string kind = outcome["kind"];
    if (expect.is_null())
        return kind == "installed" || kind == "up_to_date";
    // "failed 7" needs kind failed and failure_id 7, while "failed" alone accepts any failure ID
    // or none.
    std::istringstream in(expect.get<std::string>());
    std::string want, id;
    in >> want >> id;
    if (want != kind)
        return false;
    return id.empty() || (outcome["failure_id"].is_number() &&
                          std::to_string(outcome["failure_id"].get<int>()) == id);
}

// The first way the repair run differs from the uninterrupted one, "" when
// it does not: how it ended, then the flash, partition by partition.
std::string first_difference(const json &base, const json &repair)
{
    // How the run ended comes first, so the flash is compared only between runs with the same
    // verdict and failure ID.
    if (repair.value("verdict", "") != base.value("verdict", "") ||
        repair.value("failure_id", json()) != base.value("failure_id", json()))
        return "the run ended " + repair.value("verdict", std::string("in an error")) +
               (repair["failure_id"].is_number()
                    ? " with failure ID " + std::to_string(repair["failure_id"].get<int>())
                    : std::string()) +
               ", the uninterrupted run " + base.value("verdict", std::string("?"));
    for (const json &p : base["partitions"]) {
        const int id = p["id"].get<int>();
        const json *q = nullptr;
        for (const json &r : repair["partitions"])
            if (r["id"] == p["id"])
                q = &r;
        if (q == nullptr)
            return "mtd" + std::to_string(id) + " is missing";
        const std::string a = read_text(p["image"]), b = read_text((*q)["image"]);
        const size_t eb = p["erase_block"].get<size_t>();
        // Compares only the length both images have; a difference in size is reported after that,
        // so differing bytes take precedence.
        const size_t n = std::min(a.size(), b.size());
        // Steps by erase block so that equal blocks are passed over with one memcmp. The report's
        // erase_block must be above 0, or the loop would not advance.
        for (size_t at = 0; at < n; at += eb) {
            const size_t len = std::min<size_t>(eb, n - at);
            if (memcmp(a.data() + at, b.data() + at, len) == 0)
                continue;
            size_t i = at;
            // Ends inside the block without a bounds check, because memcmp has just found a
            // difference there. With blocks of 0x20000 and the first differing byte at 0x40010,
            // the text says block 2 differs at 0x40010.
            while (a[i] == b[i])
                ++i;
            return "mtd" + std::to_string(id) + " block " + std::to_string(i / eb) +
                   " differs at " + hex(i);
        }
        if (a.size() != b.size())
            return "mtd" + std::to_string(id) + " has another size";
        // Equal bytes do not show how a block came to hold them, so the maps are compared too.
        // Base "WWU" against repair "WIU" reports block 1 as left interrupted; "W" against "P"
        // passes, as neither is a fault.
        const std::string ma = p["block_map"], mb = (*q)["block_map"];
        for (size_t i = 0; i < mb.size(); ++i)
            if (const char *fault = letter_fault(mb[i]))
                if (i >= ma.size() || ma[i] != mb[i])
                    return "mtd" + std::to_string(id) + " block " + std::to_string(i) + " " + fault;
    }
    return "";
}

std::string check_expect(const std::string &text)
{
    std::istringstream in(text);
    std::string kind, id, rest;
    in >> kind >> id >> rest;
    // Tested before the general check so that this word gets its own explanation; it is not in
    // KINDS and would otherwise be called no outcome.
    if (kind == "handed_over")
        return "\"" + text +
               "\": a handover is a step of the upgrade, not how it ends: expect how the tool's "
               "run ends (installed, up_to_date, refused [ID], failed [ID], no_reboot)";
    if (std::find(std::begin(KINDS), std::end(KINDS), kind) == std::end(KINDS))
        return "\"" + text +
               "\" names no outcome (installed, up_to_date, refused [ID], failed [ID], "
               "no_reboot)";
    // rest holds a third word, which no form allows.
    if (!rest.empty() || (!id.empty() && kind != "refused" && kind != "failed"))
        return "\"" + text + "\": only refused and failed take a failure ID";
    // A leading minus is skipped because failure IDs can be negative: "-1" passes and "1-2" does
    // not. A lone "-" has no character left to reject, hence the separate test.
    if (!id.empty() && (id.find_first_not_of("0123456789", id[0] == '-' ? 1 : 0) !=
                            std::string::npos ||
                        id == "-"))
        return "\"" + text + "\": the failure ID must be a number";
    return "";
}

}  // namespace devsim
