#include "tools/devsim/html_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "tools/devsim/findings.h"
#include "tools/uimon/uimon_format.h"

namespace devsim
{

const BlockState BLOCK_STATES[BLOCK_STATE_COUNT] = {
    {"written", "written", "#2e9e44"},
    {"padded", "written, last data padded with 0xFF", "#f2b01e"},
    {"bad", "bad", "#d1242f"},
    {"erased", "erased only", "#7fb8e6"},
    {"twice", "programmed twice", "#8250df"},
    {"interrupted", "interrupted by a power cut", "#bf3989"},
    {"failed", "a write or erase of it failed", "#57300f"},
    {"untouched", "untouched", "#dcdcdc"},
};

namespace
{

using json = nlohmann::ordered_json;

// Erase block of the device the upgrader writes.
constexpr uint64_t DEFAULT_ERASE_BLOCK = 0x20000;
constexpr int UI_ID = 210;
constexpr int MAP_COLUMNS = 32;
constexpr int CELL = 14;  // pixels per block cell, gap included
constexpr int CELL_GAP = 2;

const json *member(const json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const json &j, const char *key, const std::string &fallback = "")
{
    const json *v = member(j, key);
    if (!v)
        return fallback;
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number() || v->is_boolean())
        return v->dump();
    return fallback;
}

bool has_number(const json &j, const char *key)
{
    const json *v = member(j, key);
    return v && v->is_number();
}

double number_of(const json &j, const char *key, double fallback = 0)
{
    const json *v = member(j, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

long long integer_of(const json &j, const char *key, long long fallback = 0)
{
    const json *v = member(j, key);
    if (!v || !v->is_number())
        return fallback;
    if (v->is_number_float())
        return static_cast<long long>(v->get<double>());
    return v->is_number_unsigned() ? static_cast<long long>(v->get<unsigned long long>())
                                   : v->get<long long>();
}

const json &array_of(const json &j, const char *key)
{
    static const json empty = json::array();
    const json *v = member(j, key);
    return v && v->is_array() ? *v : empty;
}

std::string esc(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control characters other than white space would make the
            // page invalid.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += "&#xfffd;";
            else
                out += c;
        }
    }
    return out;
}

// Fixed-point texts, so that the same report always gives the same bytes.
std::string fixed(int decimals, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

std::string shortest(double v)
{
    if (v == 0)
        v = 0;  // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *level_name(long long level)
{
    static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                  "warning", "notice", "info", "debug"};
    return level >= 0 && level <= 7 ? names[level] : "unknown";
}

const BlockState *state_of(const std::string &name)
{
    for (const BlockState &s : BLOCK_STATES)
        if (name == s.name)
            return &s;
    return nullptr;
}

const char STYLE[] = R"(
body{font:14px/1.4 sans-serif;color:#1f2328;background:#fff;margin:24px;max-width:1100px}
h1{font-size:22px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d0d7de}
table{border-collapse:collapse;margin:4px 0 12px}td.name{color:#57606a}td,th{border:1px solid #d0d7de;padding:2px 8px;text-align:left}.hex{color:#57606a}
th{background:#f6f8fa}td.num{text-align:right;font-family:monospace}
#verdict{padding:10px 14px;border-radius:6px;font-size:16px}
#verdict.ok{background:#dafbe1;border:1px solid #2e9e44}#verdict.bad{background:#ffebe9;border:1px solid #d1242f}
#verdict.info{background:#ddf4ff;border:1px solid #54aeff}
.good{color:#1a7f37}.badsum{color:#d1242f;font-weight:bold}
svg text{font:11px sans-serif;fill:#57606a}svg .cell:hover{stroke:#000}
#legend span{display:inline-block;margin-right:14px}
.blockmap{display:block;margin:4px 0 16px}
#loglines{font:12px/1.35 monospace;list-style:none;padding:0;margin:6px 0}
#loglines li[hidden]{display:none}.lvl{display:inline-block;width:64px;font-weight:bold}
#loglines .t{display:inline-block;width:64px;color:#57606a}
#loglines li.pause{color:#0969da;font-style:italic}
#loglines li.failure{border-left:4px solid #d1242f;background:#ffebe9;padding-left:4px}
.l0,.l1,.l2,.l3{color:#d1242f}.l4{color:#9a6700}.l7{color:#6e7781}
)";

// The filter applies on change and at load from a "#level=N" fragment.
const char SCRIPT[] = R"(
(function(){
var sel=document.getElementById('levelfilter');
function apply(){var max=+sel.value;var ls=document.querySelectorAll('#loglines li');
for(var i=0;i<ls.length;i++){ls[i].hidden=+ls[i].getAttribute('data-level')>max;}}
var m=/level=([0-7])/.exec(location.hash);if(m){sel.value=m[1];}
sel.addEventListener('change',apply);apply();
document.getElementById('logfilter').hidden=false;
})();
)";

bool flag_of(const json &j, const char *key)
{
    const json *v = member(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

const json &object_of(const json &j, const char *key)
{
    static const json empty = json::object();
    const json *v = member(j, key);
    return v && v->is_object() ? *v : empty;
}

// The result code behind a failure ID of the run's own (0, -1): the last
// code name the upgrader logged at error level.
std::string logged_result_name(const json &r)
{
    std::string name;
    for (const json &line : array_of(r, "log")) {
        if (integer_of(line, "level", 7) > 3)
            continue;
        const std::string text = text_of(line, "text");
        const size_t at = text.find(": UPD_MSG_");
        if (at == std::string::npos)
            continue;
        const size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at + 2);
        name = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    }
    return name;
}

std::string utc_time(double epoch)
{
    const time_t t = static_cast<time_t>(epoch);
    struct tm tm {
    };
    char buf[64];
    if (!gmtime_r(&t, &tm) || std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return "unknown";
    return buf;
}

void verdict_section(std::string &o, const json &r)
{
    const json *v = member(r, "verdict");
    std::string verdict = v && v->is_string() ? v->get<std::string>() : "unknown";
    if (verdict == "unknown" && member(r, "error"))
        verdict = "error";
    const bool failed = verdict == "failed" || verdict == "error";
    const char *cls = failed ? "bad" : verdict == "succeeded" ? "ok" : "info";
    const std::string headline =
        verdict == "succeeded"      ? "Upgrade succeeded"
        : verdict == "same_version" ? "Nothing written: the same version is installed"
        : verdict == "handed_over"  ? "Handed over to a newer upgrader"
        : verdict == "no_reboot"    ? "Ended without a reboot and without a failure report"
        : verdict == "power_cut"    ? "The power was cut during the run"
        : verdict == "failed"       ? "Upgrade failed"
        : verdict == "error"        ? "The simulated device could not run"
                                    : "Outcome unknown";
    o += "<section id=\"verdict\" class=\"" + std::string(cls) + "\" data-reboot=\"" +
         (flag_of(r, "reboot_requested") ? "1" : "0") + "\"" +
         (has_number(r, "exit_status") ? " data-exit-status=\"" + text_of(r, "exit_status") + "\""
                                       : std::string()) +
         " data-verdict=\"" +
         esc(verdict) + "\"";
    std::string failure;
    const json &named = object_of(r, "failure");
    if (has_number(r, "failure_id")) {
        const long long id = integer_of(r, "failure_id");
        std::string meaning = text_of(named, "meaning", text_of(r, "result_name"));
        if (meaning.empty())
            meaning = uimon::failure_meaning(static_cast<int>(id));
        o += " data-failure-id=\"" + std::to_string(id) + "\"";
        failure = ": failure ID <b id=\"failure-id\">" + std::to_string(id) + "</b> ";
        // 0 and -1 stand for several causes; the code the upgrader logged tells which.
        std::string logged = text_of(named, "result_name");
        if (logged.empty() && (id == 0 || id == -1))
            logged = logged_result_name(r);
        if (logged.empty() || logged == meaning)
            failure += "<span id=\"result-name\">" + esc(meaning) + "</span>";
        else
            failure += "(" + esc(meaning) + "), result code <span id=\"result-name\">" +
                       esc(logged) + "</span>";
        const std::string phrase =
            logged.empty() ? "" : result_phrase(result_code_of(logged));
        if (!phrase.empty())
            failure += " <span id=\"result-phrase\">(" + esc(phrase) + ")</span>";
        const json &fault = object_of(named, "flash_fault");
        if (!fault.empty())
            failure += "<br><span id=\"flash-fault\" data-partition=\"" +
                       esc(text_of(fault, "partition")) + "\" data-block=\"" +
                       esc(text_of(fault, "block")) + "\" data-operation=\"" +
                       esc(text_of(fault, "operation")) + "\">flash fault: mtd" +
                       esc(text_of(fault, "partition")) + " block " + esc(text_of(fault, "block")) +
                       ", " + esc(text_of(fault, "line")) +
                       (has_number(fault, "call") ? " (erase or write call " + text_of(fault, "call") + ")"
                                                  : std::string()) +
                       "</span>";
        if (!array_of(named, "log_lines").empty())
            failure += "<br><a href=\"#failure-log\">the device's log at the failure</a>";
    }
    o += "><b>" + esc(headline) + "</b>" + failure + "<br>";
    if (member(r, "end"))
        o += "<span id=\"ending\">" + esc(ending_sentence(r)) + "</span><br>";
    if (has_number(r, "start_time") && number_of(r, "start_time") != 0)
        o += "started " + esc(utc_time(number_of(r, "start_time"))) + ", ";
    else if (has_number(r, "start_time"))
        o += "times in whole seconds from the start, ";
    if (has_number(r, "duration_s"))
        o += "took " + fixed(1, number_of(r, "duration_s")) + " s";
    if (member(r, "mode"))
        o += ", " + esc(text_of(r, "mode")) + " mode";
    const json &cut = object_of(r, "power_cut");
    if (has_number(cut, "at")) {
        o += "<br>power cut at erase or write call <b id=\"power-cut\">" + text_of(cut, "at") +
             "</b> (seed " + esc(text_of(cut, "seed", "?")) + ")";
        const json &op = object_of(cut, "operation");
        if (!flag_of(cut, "cut"))
            o += ": not reached, the run made fewer calls";
        else if (!op.empty())
            o += ": cut during <span id=\"cut-operation\">" + esc(call_words(op)) +
                 "</span>, block " + esc(text_of(op, "block")) + " of mtd" +
                 esc(text_of(op, "partition"));
        if (has_number(object_of(r, "operations"), "calls"))
            o += "; the run made " + text_of(object_of(r, "operations"), "calls") +
                 " erase and write calls";
    }
    if (const json *dev = member(object_of(r, "kept_device"), "dir"))
        if (dev->is_string())
            o += "<br>started on the kept device of " + esc(base_name(dev->get<std::string>()));
    if (member(r, "error"))
        o += "<br>devsim: " + esc(text_of(r, "error"));
    o += "</section>\n";
}

// A size in bytes, and in hex as the device's log writes sizes (without 0x
// there).
std::string size_cell(const json &j, const char *field)
{
    if (!has_number(j, field))
        return esc(text_of(j, field));
    return text_of(j, field) + " <span class=\"hex\">" +
           hex(static_cast<uint64_t>(integer_of(j, field))) + "</span>";
}

std::string checksum_cell(const json &j, const char *field)
{
    const std::string computed = std::string(field) + "_computed";
    if (!has_number(j, field))
        return "<td>unreadable</td>";
    const std::string stored = hex(static_cast<uint64_t>(integer_of(j, field)));
    if (!has_number(j, computed.c_str()))
        return "<td class=\"badsum\">" + stored + " (data outside the file)</td>";
    if (integer_of(j, field) == integer_of(j, computed.c_str()))
        return "<td class=\"good\">" + stored + " good</td>";
    return "<td class=\"badsum\">" + stored + " bad (computed " +
           hex(static_cast<uint64_t>(integer_of(j, computed.c_str()))) + ")</td>";
}

void package_section(std::string &o, const json &r)
{
    const json *pkg = member(r, "package");
    o += "<section id=\"package\"><h2>Package</h2>\n";
    if (!pkg || !pkg->is_object()) {
        o += "<p>No package information.</p></section>\n";
        return;
    }
    o += "<p>File <b>" + esc(base_name(text_of(*pkg, "file", "?"))) + "</b>, " +
         esc(text_of(*pkg, "file_size", "?")) + " bytes";
    if (const json *v = member(*pkg, "verdict")) {
        const json *good = member(*v, "good");
        const bool ok = good && good->is_boolean() && good->get<bool>();
        o += std::string(", structure <b class=\"") +
             (ok ? "good\">good" : "badsum\">" + esc(text_of(*v, "check"))) + "</b>";
    }
    o += "</p>\n";
    static const json no_header = json::object();
    const json *h = member(*pkg, "header");
    const json &hdr = h ? *h : no_header;
    // The ROM header in three columns of name and value.
    std::vector<std::string> cells;
    auto cell = [&](const char *name, const std::string &value_cell) {
        cells.push_back("<td class=\"name\">" + std::string(name) + "</td>" + value_cell);
    };
    auto field = [&](const char *name, bool as_hex) {
        if (!member(hdr, name))
            return cell(name, "<td>unreadable</td>");
        if (as_hex && has_number(hdr, name))
            return cell(name, "<td>" + hex(static_cast<uint64_t>(integer_of(hdr, name))) + "</td>");
        cell(name, "<td>" + esc(text_of(hdr, name)) + "</td>");
    };
    field("magic_num", true);
    field("rom_header_size", false);
    cell("rom_header_checksum", checksum_cell(hdr, "rom_header_checksum"));
    field("rom_type", false);
    field("process_type", false);
    field("partition_num", false);
    field("device_id", false);
    field("oem_id", false);
    field("rom_version", false);
    field("mid_version", false);
    field("rom_size", false);
    cell("rom_checksum", checksum_cell(hdr, "rom_checksum"));
    field("sw_protect", false);
    field("compat_flags", false);
    field("encrypt_type", false);
    field("tail_magic", true);
    o += "<table id=\"rom-header\"><tr><th colspan=\"6\">ROM header</th></tr>\n";
    for (size_t i = 0; i < cells.size(); i += 3) {
        o += "<tr>";
        for (size_t k = i; k < i + 3 && k < cells.size(); ++k)
            o += cells[k];
        o += "</tr>\n";
    }
    o += "</table>\n";

    o += "<table "
         "id=\"package-partitions\"><tr><th>#</th><th>id</th><th>kind</th><th>type</"
         "th><th>version</th>"
         "<th>offset</th><th>size</th><th>header checksum</th><th>data "
         "checksum</th><th>head</th></tr>\n";
    for (const json &p : array_of(*pkg, "partitions")) {
        o += "<tr data-partition=\"" + esc(text_of(p, "partition_id")) + "\"><td class=\"num\">" +
             esc(text_of(p, "index")) + "</td><td class=\"num\">" +
             esc(text_of(p, "partition_id")) + "</td><td>" + esc(text_of(p, "kind")) +
             "</td><td class=\"num\">" + esc(text_of(p, "partition_type")) + "</td><td>" +
             esc(text_of(p, "partition_version")) + "</td><td class=\"num\">" +
             hex(static_cast<uint64_t>(integer_of(p, "partition_offset"))) +
             "</td><td class=\"num\">" + size_cell(p, "partition_size") + "</td>" +
             checksum_cell(p, "partition_header_checksum") +
             checksum_cell(p, "partition_checksum") + "<td>";
        const json *enc = member(p, "head_encrypted");
        o += enc && enc->is_boolean() && enc->get<bool>() ? "encrypted" : "plain";
        o += "</td></tr>\n";
    }
    o += "</table></section>\n";
}

// Why the verification did or did not plan a partition for writing, when
// the report does not say.
std::string plan_reason(const json &p, const json &verification)
{
    const std::string kind = text_of(p, "kind");
    const json *examined = member(p, "examined");
    if (examined && examined->is_boolean() && !examined->get<bool>())
        return "not examined: the verification stopped before it";
    if (kind == "upgrader_tool")
        return "a newer upgrader: extracted to /tmp/upgrader_tool, not written to flash";
    if (kind == "config_modify")
        return "configuration modification: written to /config/config_modify";
    if (kind == "ignored" || kind == "invalid")
        return kind;
    const std::string installed = text_of(p, "installed_version");
    const std::string package = text_of(p, "package_version");
    if (flag_of(p, "burn"))
        return installed.empty() ? "no installed version known"
                                 : "installed " + installed + ", package " + package;
    if (member(verification, "accepted") && !flag_of(verification, "accepted"))
        return "package rejected";
    return installed == package ? "the same version is installed" : "left as it is";
}

void plan_section(std::string &o, const json &r)
{
    o += "<section id=\"plan\"><h2>Burn plan</h2>\n";
    const json &verification = object_of(r, "verification");
    if (!verification.empty()) {
        o += "<p>devsim's own verification of the package on a twin of the device: result <b "
             "id=\"plan-result\">" +
             esc(text_of(verification, "result", "?")) + "</b>";
        if (member(verification, "result_name"))
            o += " " + esc(text_of(verification, "result_name"));
        if (member(verification, "accepted"))
            o += flag_of(verification, "accepted") ? ": the device would accept the package"
                                                   : ": the device would refuse the package";
        if (member(verification, "encrypt_type"))
            o += ", encrypt_type " + esc(text_of(verification, "encrypt_type"));
        if (member(verification, "tool_version"))
            o += ", tool version " + esc(text_of(verification, "tool_version"));
        o += "</p>\n";
    }
    const json &plan = array_of(r, "plan");
    if (plan.empty()) {
        o += "<p>No partition was planned.</p></section>\n";
        return;
    }
    o += "<table><tr><th>#</th><th>partition</th><th>kind</th><th>installed</th><th>package</th>"
         "<th>size</th><th>plan</th><th>why</th></tr>\n";
    for (const json &p : plan) {
        const bool yes = flag_of(p, "burn");
        std::string reason = text_of(p, "reason");
        if (reason.empty())
            reason = plan_reason(p, verification);
        o += "<tr data-partition=\"" + esc(text_of(p, "partition_id")) + "\" data-burn=\"" +
             (yes ? "1" : "0") + "\"><td class=\"num\">" + esc(text_of(p, "index")) +
             "</td><td>mtd" + esc(text_of(p, "partition_id", "?")) + "</td><td>" +
             esc(text_of(p, "kind")) + "</td><td>" + esc(text_of(p, "installed_version", "none")) +
             "</td><td>" + esc(text_of(p, "package_version")) + "</td><td class=\"num\">" +
             size_cell(p, "size") + "</td><td>" + (yes ? "write" : "leave") + "</td><td>" +
             esc(reason) + "</td></tr>\n";
    }
    o += "</table></section>\n";
}

void legend(std::string &o)
{
    o += "<p id=\"legend\">";
    for (const BlockState &s : BLOCK_STATES) {
        o += "<span><svg width=\"16\" height=\"16\"><rect class=\"swatch\" data-state=\"" +
             std::string(s.name) + "\" width=\"16\" height=\"16\" fill=\"" + s.colour +
             "\"/></svg> " + s.label + "</span>";
    }
    o += "</p>\n";
}

// The device partition's first flash address, when the description has it.
const json *device_partition(const json &r, long long id)
{
    for (const json &d : array_of(object_of(r, "device"), "partitions"))
        if (integer_of(d, "id", -1) == id)
            return &d;
    return nullptr;
}

void block_map(std::string &o, const json &r, const json &part)
{
    const long long pid = integer_of(part, "id", -1);
    const std::string id = std::to_string(pid);
    const long long given =
        integer_of(part, "erase_block", static_cast<long long>(DEFAULT_ERASE_BLOCK));
    const uint64_t eb = given > 0 ? static_cast<uint64_t>(given) : DEFAULT_ERASE_BLOCK;
    const json &blocks = array_of(part, "blocks");
    const size_t n = blocks.size();
    const size_t rows = (n + MAP_COLUMNS - 1) / MAP_COLUMNS;
    const int left = 78, top = 16;
    const int width = left + MAP_COLUMNS * CELL + 4;
    const int height = top + static_cast<int>(rows) * CELL + 4;
    const json *dev = device_partition(r, pid);
    const uint64_t start = dev ? static_cast<uint64_t>(integer_of(*dev, "start")) : 0;
    const bool planned = has_number(part, "planned");

    std::vector<const BlockState *> states(n);
    std::vector<size_t> counts(BLOCK_STATE_COUNT, 0);
    for (size_t i = 0; i < n; ++i) {
        states[i] = state_of(blocks[i].is_string() ? blocks[i].get<std::string>() : "");
        if (states[i])
            ++counts[static_cast<size_t>(states[i] - BLOCK_STATES)];
    }

    o += "<h3>mtd" + id + ": " + std::to_string(n) + " blocks of " + std::to_string(eb / 1024) +
         " KiB";
    if (dev)
        o += ", flash " + hex(start) + " to " + hex(start + n * eb);
    o += "</h3>\n<p>";
    if (planned) {
        o += "Planned: package partition [" + text_of(part, "planned") + "], " +
             esc(text_of(part, "data_bytes", "?")) + " bytes";
        if (member(part, "matches_package"))
            o += flag_of(part, "matches_package")
                     ? ", the flash holds them"
                     : ", <b class=\"badsum\">the flash does not hold them</b>";
        o += ". ";
    } else {
        o += "Not planned. ";
    }
    const std::string done = text_of(part, "done");
    if (!done.empty()) {
        const std::string words = done == "not_written"   ? "not written"
                                  : done == "not_planned" ? "left alone"
                                  : done == "differs"     ? "written, but the flash differs"
                                                          : done;
        o += "Done: <span class=\"done\" data-done=\"" + esc(done) + "\">" + esc(words) +
             (member(part, "why_not") ? ": " + esc(text_of(part, "why_not")) : std::string()) +
             "</span>. ";
    }
    bool first = true;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0)
            continue;
        o += std::string(first ? "Blocks: " : ", ") + std::to_string(counts[i]) + " " +
             BLOCK_STATES[i].name;
        first = false;
    }
    o += "</p>\n";
    o += "<svg class=\"blockmap\" data-partition=\"" + id + "\" data-blocks=\"" +
         std::to_string(n) + "\" data-planned=\"" + (planned ? "1" : "0") + "\" width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(height) +
         "\" role=\"img\" aria-label=\"block map of mtd" + id + "\">\n";
    // The offset scale: block numbers along the top, each row's offset in
    // the partition at its left.
    for (int c = 0; c < MAP_COLUMNS; c += 8)
        o += "<text x=\"" + std::to_string(left + c * CELL) + "\" y=\"11\">+" + std::to_string(c) +
             "</text>";
    for (size_t row = 0; row < rows; ++row)
        o += "<text class=\"offset\" x=\"0\" y=\"" +
             std::to_string(top + static_cast<int>(row) * CELL + 11) + "\">" +
             hex(row * MAP_COLUMNS * eb) + "</text>";
    o += "\n";
    for (size_t i = 0; i < n; ++i) {
        const BlockState *s = states[i];
        const int x = left + static_cast<int>(i % MAP_COLUMNS) * CELL;
        const int y = top + static_cast<int>(i / MAP_COLUMNS) * CELL;
        o += "<rect class=\"cell\" data-block=\"" + std::to_string(i) + "\" data-state=\"" +
             (s ? s->name : "unknown") + "\" x=\"" + std::to_string(x) + "\" y=\"" +
             std::to_string(y) + "\" width=\"" + std::to_string(CELL - CELL_GAP) + "\" height=\"" +
             std::to_string(CELL - CELL_GAP) + "\" fill=\"" + (s ? s->colour : "#ffffff") +
             "\"><title>mtd" + id + " block " + std::to_string(i) + " at " + hex(i * eb) +
             (dev ? " (flash " + hex(start + i * eb) + ")" : "") + ": " +
             (s ? s->label : "unknown") + "</title></rect>\n";
    }
    o += "</svg>\n";
}

void block_maps_section(std::string &o, const json &r)
{
    o += "<section id=\"blocks\"><h2>Flash</h2>\n";
    legend(o);
    const json &parts = array_of(r, "partitions");
    if (parts.empty())
        o += "<p>No flash contents were reported.</p>\n";
    for (const json &p : parts)
        block_map(o, r, p);
    o += "</section>\n";
}

// A step of 1, 2 or 5 times a power of ten giving at most 8 ticks.
double tick_step(double span)
{
    const double raw = std::max(span, 1e-6) / 8;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw)
            return m * decade;
    return 10 * decade;
}

struct PlotPoint {
    double t;
    long long percent;
};

struct PlotMark {
    double t;
    std::string cls, label, short_label;
};

// One plot of percent against seconds, over t0..t1. The points are circles
// of class point_class, the marks groups of class mark_class; marks outside
// the range are left out.
void plot(std::string &o, const char *id, const std::vector<PlotPoint> &points,
          const std::vector<PlotMark> &marks, double t0, double t1, const char *point_class,
          const char *mark_class)
{
    const int left = 44, top = 18, w = 760, h = 240;
    const double span = t1 - t0;
    auto xs = [&](double t) { return left + std::clamp((t - t0) / span, 0.0, 1.0) * w; };
    auto ys = [&](double p) { return top + h - std::clamp(p, 0.0, 100.0) / 100 * h; };
    o += "<svg id=\"" + std::string(id) + "\" width=\"" + std::to_string(left + w + 24) +
         "\" height=\"" + std::to_string(top + h + 34) +
         "\" role=\"img\" aria-label=\"UI progress over time\">\n";
    o += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" fill=\"#fbfbfb\" stroke=\"#d0d7de\"/>\n";
    for (int p = 0; p <= 100; p += 25) {
        const std::string y = fixed(1, ys(p));
        o += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(left + w) +
             "\" y1=\"" + y + "\" y2=\"" + y + "\" stroke=\"#eaeef2\"/><text x=\"" +
             std::to_string(left - 6) + "\" y=\"" + y + "\" dy=\"4\" text-anchor=\"end\">" +
             std::to_string(p) + "%</text>\n";
    }
    const double step = tick_step(span);
    for (double k = std::ceil(t0 / step - 1e-9); k * step <= t1 + 1e-9; k += 1)
        o += "<text x=\"" + fixed(1, xs(k * step)) + "\" y=\"" + std::to_string(top + h + 16) +
             "\" text-anchor=\"middle\">" + shortest(k * step) + "</text>";
    o += "<text x=\"" + std::to_string(left + w) + "\" y=\"" + std::to_string(top + h + 30) +
         "\" text-anchor=\"end\">seconds since start</text>\n";
    for (const PlotMark &m : marks) {
        if (m.t < t0 || m.t > t1)
            continue;
        const std::string x = fixed(1, xs(m.t));
        const char *colour = m.cls == "failure" ? "#d1242f" : "#0969da";
        o += "<g class=\"" + std::string(mark_class) + " " + m.cls + "\" data-t=\"" +
             fixed(3, m.t) + "\"><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
             std::to_string(top) + "\" y2=\"" + std::to_string(top + h) + "\" stroke=\"" + colour +
             "\" stroke-width=\"2\" stroke-dasharray=\"" + (m.cls == "failure" ? "2,2" : "6,3") +
             "\"/><title>" + fixed(3, m.t) + " s: " + esc(m.label) + "</title></g>\n";
        o += "<text x=\"" + x + "\" y=\"" + std::to_string(top - 3) +
             "\" text-anchor=\"middle\" fill=\"" + colour + "\">" + esc(m.short_label) +
             "</text>\n";
    }
    if (!points.empty()) {
        o += "<polyline fill=\"none\" stroke=\"#2e9e44\" stroke-width=\"2\" points=\"";
        for (const PlotPoint &p : points)
            o += fixed(1, xs(p.t)) + "," + fixed(1, ys(static_cast<double>(p.percent))) + " ";
        o += "\"/>\n";
    }
    for (const PlotPoint &p : points)
        o += "<circle class=\"" + std::string(point_class) + "\" data-t=\"" + fixed(3, p.t) +
             "\" data-percent=\"" + std::to_string(p.percent) + "\" cx=\"" + fixed(1, xs(p.t)) +
             "\" cy=\"" + fixed(1, ys(static_cast<double>(p.percent))) +
             "\" r=\"3\" fill=\"#2e9e44\"><title>" + fixed(3, p.t) +
             " s: " + std::to_string(p.percent) + "%</title></circle>\n";
    o += "</svg>\n";
}

void progress_section(std::string &o, const json &r)
{
    o += "<section id=\"progress\"><h2>Progress</h2>\n";
    std::vector<PlotPoint> points;
    std::vector<PlotMark> marks;
    const json &ui = array_of(r, "ui");
    double t0 = number_of(r, "start_time");
    if (!has_number(r, "start_time") && !ui.empty())
        t0 = number_of(ui[0], "time");
    for (const json &m : ui) {
        const double t = number_of(m, "time") - t0;
        const long long receiver = integer_of(m, "receiver_id", -1);
        const long long msg = integer_of(m, "msg_id", -1);
        if (!has_number(m, "param1") || !std::isfinite(t))
            continue;
        const long long value = integer_of(m, "param1");
        if (receiver == UI_ID && msg == UI_MSG_PROGRESS) {
            points.push_back({t, value});
        } else if (receiver == UI_ID && msg == UI_MSG_FAILED) {
            const int id = static_cast<int>(value);
            marks.push_back(
                {t, "failure",
                 "failure ID " + std::to_string(id) + " (" + uimon::failure_meaning(id) + ")" +
                     (has_number(m, "param2") ? ", countdown " + text_of(m, "param2") : ""),
                 "ID " + std::to_string(id)});
        } else if (receiver == 1 && msg == uimon::IPC_MSG_UPGRADE_STATE) {
            // A broadcast reaches ids 1 to 10 in turn: id 1's copy marks it.
            marks.push_back({t, "state",
                             "state " + std::to_string(value) + " " +
                                 uimon::state_name(static_cast<int>(value)),
                             "state " + std::to_string(value)});
        }
    }
    if (points.empty() && marks.empty()) {
        o += "<p>No UI message was recorded.</p></section>\n";
        return;
    }
    double tmax = 1;
    for (const PlotPoint &p : points)
        tmax = std::max(tmax, p.t);
    for (const PlotMark &m : marks)
        tmax = std::max(tmax, m.t);
    plot(o, "plot", points, marks, 0, tmax, "pt", "mark");
    o += "<p>" + std::to_string(points.size()) +
         " progress messages; marks: <span style=\"color:#0969da\">"
         "state broadcasts</span>, <span style=\"color:#d1242f\">failure IDs</span>.</p>\n";
    // The flashing often takes a small part of the run: show it once more
    // on its own time scale.
    if (points.size() >= 2) {
        const double first = points.front().t, last = points.back().t;
        if (last > first && last - first < tmax / 4) {
            const double pad = (last - first) / 20;
            o += "<p>The progress messages from " + fixed(3, first) + " s to " + fixed(3, last) +
                 " s:</p>\n";
            plot(o, "plot-zoom", points, marks, std::max(0.0, first - pad), last + pad, "zpt",
                 "zmark");
        }
    }
    o += "<ul id=\"marks\">";
    for (const PlotMark &m : marks)
        o += "<li class=\"" + m.cls + "\">" + fixed(3, m.t) + " s: " + esc(m.label) + "</li>";
    o += "</ul></section>\n";
}

void log_section(std::string &o, const json &r)
{
    const json &log = array_of(r, "log");
    o += "<section id=\"log\"><h2>Log (" + std::to_string(log.size()) + " lines)</h2>\n";
    o += "<p id=\"logfilter\" hidden><label>Show levels up to <select id=\"levelfilter\">";
    for (int l = 0; l <= 7; ++l)
        o += "<option value=\"" + std::to_string(l) + "\"" + (l == 7 ? " selected" : "") + ">" +
             std::to_string(l) + " " + level_name(l) + "</option>";
    o += "</select></label></p>\n<p>The device program writes its addresses and sizes in hex "
         "without 0x (start_addr:400000 is 0x400000). Lines marked red on the left belong to the "
         "failure.</p>\n<ol id=\"loglines\">\n";
    std::vector<bool> of_failure(log.size(), false);
    for (const json &i : array_of(object_of(r, "failure"), "log_lines"))
        if (i.is_number_integer() && i.get<long long>() >= 0 &&
            static_cast<size_t>(i.get<long long>()) < log.size())
            of_failure[static_cast<size_t>(i.get<long long>())] = true;
    bool first_failure = true;
    // Times from the run's start (0 in a --stable report), else from the
    // first line.
    double t0 = number_of(r, "start_time");
    if (!has_number(r, "start_time") && !log.empty())
        t0 = number_of(log[0], "time");
    for (size_t i = 0; i < log.size(); ++i) {
        const json &line = log[i];
        const long long level = integer_of(line, "level", -1);
        if (i > 0 && has_number(line, "time") && has_number(log[i - 1], "time")) {
            const double gap = number_of(line, "time") - number_of(log[i - 1], "time");
            if (gap >= 0.9)
                o += "<li class=\"pause\" data-level=\"0\">" + fixed(1, gap) +
                     " s without a line: one of the device program's fixed pauses</li>\n";
        }
        const std::string when =
            has_number(line, "time") ? "<span class=\"t\">" + fixed(3, number_of(line, "time") - t0) + "</span>"
                                     : "";
        std::string attrs;
        if (of_failure[i]) {
            attrs = std::string(first_failure ? " id=\"failure-log\"" : "") + " data-failure=\"1\"";
            first_failure = false;
        }
        o += "<li class=\"logline l" + std::to_string(level) + (of_failure[i] ? " failure" : "") +
             "\" data-level=\"" + std::to_string(level) + "\"" + attrs + ">" + when +
             "<span class=\"lvl\">" + level_name(level) + "</span>" + esc(text_of(line, "text")) +
             "</li>\n";
    }
    o += "</ol></section>\n";
}

// A path as part of a relative link: every byte but the unreserved ones and
// '/' percent-encoded.
std::string link_path(const std::string &path)
{
    std::string out;
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            char b[4];
            std::snprintf(b, sizeof(b), "%%%02X", ch);
            out += b;
        }
    }
    return out;
}

void kept_section(std::string &o, const json &r, const std::string &kept_link)
{
    const json &kept = array_of(r, "kept");
    if (kept.empty())
        return;
    o += "<section id=\"kept\"><h2>Files kept</h2><ul>\n";
    for (const json &k : kept) {
        const std::string name = base_name(text_of(k, "path"));
        o += "<li>" + esc(text_of(k, "what")) + ": ";
        o += name.empty() ? "unknown"
                          : "<a href=\"" + esc(link_path(kept_link + name)) + "\">" + esc(name) + "</a>";
        o += "</li>\n";
    }
    o += "</ul></section>\n";
}

}  // namespace

std::string render_html_report(const nlohmann::ordered_json &report, const std::string &kept_link)
{
    const bool plan_only = text_of(report, "command", "run") == "plan";
    std::string package_name;
    if (const json *pkg = member(report, "package"))
        package_name = base_name(text_of(*pkg, "file"));
    std::string o;
    o.reserve(64 * 1024);
    o += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'; "
         "script-src 'unsafe-inline'; img-src data:\">\n<title>devsim " +
         std::string(plan_only ? "plan" : "run") +
         (package_name.empty() ? "" : ": " + esc(package_name)) + "</title>\n<style>" + STYLE +
         "</style></head>\n<body>\n<h1>devsim " + (plan_only ? "burn plan" : "run report") +
         (package_name.empty() ? "" : ": " + esc(package_name)) + "</h1>\n";
    if (!plan_only)
        verdict_section(o, report);
    else if (member(report, "error"))
        o += "<section id=\"verdict\" class=\"bad\" data-verdict=\"error\">devsim: " +
             esc(text_of(report, "error")) + "</section>\n";
    package_section(o, report);
    plan_section(o, report);
    if (!plan_only) {
        block_maps_section(o, report);
        progress_section(o, report);
        log_section(o, report);
        kept_section(o, report, kept_link);
        o += "<script>" + std::string(SCRIPT) + "</script>\n";
    }
    o += "</body></html>\n";
    return o;
}

}  // namespace devsim
