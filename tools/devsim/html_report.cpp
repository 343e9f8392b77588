/*
 * Renders a devsim report as one self-contained HTML page, with style and script inline, by
 * passing a single output string through a series of section writers. A plan report gets only the
 * package and plan sections, preceded by an error box if there is one; a run also gets its
 * verdict, block maps, progress, log and kept files. The sections are tied together by ids and
 * data attributes: the verdict links to the first failure line in the log, and the script filters
 * log lines by the level each carries. Text taken from the report is escaped on its way in, and
 * members are read through the typed lookups, so gaps shorten the page or show as unknown.
 */
#include "tools/devsim/html_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tools/devsim/findings.h"
#include "tools/devsim/html_fields.h"
#include "tools/devsim/html_plan.h"
#include "tools/devsim/html_progress.h"
#include "tools/uimon/uimon_format.h"

namespace devsim
{

// One table serves the legend, the counts per partition and the cell colours. The first string is
// matched against the report's block entries and written out as data-state, the second is the
// wording for readers. The order here is the order in the legend and the counts. The number of
// rows must match BLOCK_STATE_COUNT: a row too few would leave a null name for state_of to compare
// with.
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
using namespace page;

// Erase block of the device the upgrader writes.
constexpr uint64_t DEFAULT_ERASE_BLOCK = 0x20000;
// With the default erase block of 0x20000 bytes, one row of the map covers 0x400000 bytes.
constexpr int MAP_COLUMNS = 32;
constexpr int CELL = 14;  // pixels per block cell, gap included
// The drawn square is CELL less this gap, so 12 pixels wide and high.
constexpr int CELL_GAP = 2;

// Any level outside 0 to 7 gives "unknown", including the -1 that log_section uses for a line
// without one.
const char *level_name(long long level)
{
    static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                  "warning", "notice", "info", "debug"};
    return level >= 0 && level <= 7 ? names[level] : "unknown";
}

// Returns a pointer into BLOCK_STATES, which block_map relies on to work out the index, or nullptr
// for a name the table does not hold.
const BlockState *state_of(const std::string &name)
{
    for (const BlockState &s : BLOCK_STATES)
        if (name == s.name)
            return &s;
    return nullptr;
}

// The selectors must agree with the class names and ids the section writers put out; the classes
// l0 to l7, for example, are built in log_section from the line's level.
const char STYLE[] = R"(
body{font:14px/1.4 sans-serif;color:#1f2328;background:#fff;margin:24px;max-width:1100px}
h1{font-size:22px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d0d7de}
table{border-collapse:collapse;margin:4px 0 12px;max-width:100%}td,th{overflow-wrap:anywhere}svg[viewBox]{max-width:100%;height:auto}td.name{color:#57606a}td,th{border:1px solid #d0d7de;padding:2px 8px;text-align:left}.hex{color:#57606a}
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


// The result code behind a failure ID of the run's own (0, -1): the last
// code name the upgrader logged at error level.
std::string logged_result_name(const json &r)
{
    // Each match overwrites the one before, so the last name in the log is what remains; it stays
    // empty when nothing matched.
    std::string name;
    for (const json &line : array_of(r, "log")) {
        // A line without a level is taken as 7 and skipped; levels 0 to 3 pass.
        if (integer_of(line, "level", 7) > 3)
            continue;
        const std::string text = text_of(line, "text");
        const size_t at = text.find(": UPD_MSG_");
        if (at == std::string::npos)
            continue;
        // Cuts the name at the first character that cannot belong to it. In "write: UPD_MSG_FAIL,
        // stop" the colon is at 5, the name starts at 7 and the comma is at 19, so 19 - 5 - 2 = 12
        // characters are taken. Without such a character the name runs to the end of the text.
        const size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at + 2);
        name = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    }
    return name;
}

// Formats in UTC and not in local time, so the text does not depend on the time zone of the
// machine that renders the page. Fractions of a second are cut off, and a time that cannot be
// converted gives "unknown".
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

// Writes the opening tag in pieces. Attributes are appended to o while the tag is still open, and
// the failure text is gathered in a string of its own until the headline has been written.
void verdict_section(std::string &o, const json &r)
{
    const json *v = member(r, "verdict");
    std::string verdict = v && v->is_string() ? v->get<std::string>() : "unknown";
    // An error replaces only an unknown verdict; a verdict the report does state is kept, and the
    // error text is still printed at the end of the section.
    if (verdict == "unknown" && member(r, "error"))
        verdict = "error";
    const bool failed = verdict == "failed" || verdict == "error";
    // The class picks the colour of the box: red for failed and error, green for succeeded, and
    // blue for the outcomes in between as well as unknown ones.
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
    // Has to wait for the tag to be closed below, because data-failure-id is still added to the
    // tag in the meantime.
    std::string failure;
    const json &named = object_of(r, "failure");
    if (has_number(r, "failure_id")) {
        const long long id = integer_of(r, "failure_id");
        // The meaning is taken from the failure object, else from the report's result_name, else
        // from the fixed text for the ID.
        std::string meaning = text_of(named, "meaning", text_of(r, "result_name"));
        if (meaning.empty())
            meaning = uimon::failure_meaning(static_cast<int>(id));
        o += " data-failure-id=\"" + std::to_string(id) + "\"";
        failure = ": failure ID <b id=\"failure-id\">" + std::to_string(id) + "</b> ";
        // 0 and -1 stand for several causes; the code the upgrader logged tells which.
        std::string logged = text_of(named, "result_name");
        // The log is searched only if the report names no code itself and the ID is one of the two
        // ambiguous ones.
        if (logged.empty() && (id == 0 || id == -1))
            logged = logged_result_name(r);
        // When code and meaning are the same text, it is printed once instead of twice.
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
        // log_section puts the id failure-log on the first line it marks, which is where this link
        // leads.
        if (!array_of(named, "log_lines").empty())
            failure += "<br><a href=\"#failure-log\">the device's log at the failure</a>";
    }
    o += "><b>" + esc(headline) + "</b>" + failure + "<br>";
    if (member(r, "end"))
        o += "<span id=\"ending\">" + esc(ending_sentence(r)) + "</span><br>";
    const std::vector<std::string> programs = program_lines(r);
    if (!programs.empty()) {
        o += "the programs of the upgrade:<ol id=\"programs\">";
        const json &parts = array_of(r, "programs");
        // The finished sentences and the report's entries are paired by position, and the loop
        // stops at the shorter of the two.
        for (size_t i = 0; i < programs.size() && i < parts.size(); ++i)
            o += "<li data-program=\"" + esc(text_of(parts[i], "program")) + "\" data-end=\"" +
                 esc(text_of(parts[i], "end")) + "\">" + esc(programs[i]) + "</li>";
        o += "</ol>";
    }
    // A start of 0 would print as a date in 1970, so it is described as relative time instead.
    // Without a start_time neither phrase appears.
    if (has_number(r, "start_time") && number_of(r, "start_time") != 0)
        o += "started " + esc(utc_time(number_of(r, "start_time"))) + ", ";
    else if (has_number(r, "start_time"))
        o += "times in whole seconds from the start, ";
    if (has_number(r, "duration_s"))
        o += "took " + fixed(1, number_of(r, "duration_s")) + " s";
    if (member(r, "mode"))
        o += ", " + esc(text_of(r, "mode")) + " mode";
    const json &cut = object_of(r, "power_cut");
    // The planned cut is reported by its call number even if it never happened; the cut flag then
    // decides between "not reached" and the operation that was interrupted.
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
    // Only the last part of the directory's path is shown.
    if (const json *dev = member(object_of(r, "kept_device"), "dir"))
        if (dev->is_string())
            o += "<br>started on the kept device of " + esc(base_name(dev->get<std::string>()));
    if (member(r, "error"))
        o += "<br>devsim: " + esc(text_of(r, "error"));
    o += "</section>\n";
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
    // The nested lookups give an empty array when the report has no device, so the loop then runs
    // zero times and the result is nullptr.
    for (const json &d : array_of(object_of(r, "device"), "partitions"))
        if (integer_of(d, "id", -1) == id)
            return &d;
    return nullptr;
}

// Works in two passes: the first resolves each block's state and counts them, since the summary
// line comes before the drawing; the second draws one cell per block from the stored states.
void block_map(std::string &o, const json &r, const json &part)
{
    const long long pid = integer_of(part, "id", -1);
    const std::string id = std::to_string(pid);
    const long long given =
        integer_of(part, "erase_block", static_cast<long long>(DEFAULT_ERASE_BLOCK));
    // A size of zero or less is replaced by the default; with zero, each block would be shown at
    // the same offset.
    const uint64_t eb = given > 0 ? static_cast<uint64_t>(given) : DEFAULT_ERASE_BLOCK;
    const json &blocks = array_of(part, "blocks");
    const size_t n = blocks.size();
    // Rounds up to whole rows: 32 blocks need one row, 33 need two, and none need none.
    const size_t rows = (n + MAP_COLUMNS - 1) / MAP_COLUMNS;
    const int left = 78, top = 16;
    const int width = left + MAP_COLUMNS * CELL + 4;
    const int height = top + static_cast<int>(rows) * CELL + 4;
    const json *dev = device_partition(r, pid);
    // The 0 is just a filler, because flash addresses are printed only when dev was found.
    const uint64_t start = dev ? static_cast<uint64_t>(integer_of(*dev, "start")) : 0;
    // Goes by the presence of a number and not by its value, so package partition 0 counts as
    // planned.
    const bool planned = has_number(part, "planned");

    std::vector<const BlockState *> states(n);
    std::vector<size_t> counts(BLOCK_STATE_COUNT, 0);
    for (size_t i = 0; i < n; ++i) {
        states[i] = state_of(blocks[i].is_string() ? blocks[i].get<std::string>() : "");
        // The distance from the start of the table is the state's index. A block with an
        // unrecognised state has no pointer and is left out of the counts, though it is still
        // drawn.
        if (states[i])
            ++counts[static_cast<size_t>(states[i] - BLOCK_STATES)];
    }

    o += "<h3>mtd" + id + ": " + std::to_string(n) + " blocks of " + std::to_string(eb / 1024) +
         " KiB";
    // The second address is the first one behind the partition: 32 blocks of 0x20000 from 0x400000
    // give 0x400000 to 0x800000.
    if (dev)
        o += ", flash " + hex(start) + " to " + hex(start + n * eb);
    o += "</h3>\n<p>";
    if (planned) {
        o += "Planned: package partition [" + text_of(part, "planned") + "], " +
             esc(text_of(part, "data_bytes", "?")) + " bytes";
        // Stays silent when the report made no comparison, since flag_of alone would turn a
        // missing result into a mismatch.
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
        // Three codes get a wording of their own and any other is shown as it is. The raw code
        // stays available in data-done.
        const std::string words = done == "not_written"   ? "not written"
                                  : done == "not_planned" ? "left alone"
                                  : done == "differs"     ? "written, but the flash differs"
                                                          : done;
        o += "Done: <span class=\"done\" data-done=\"" + esc(done) + "\">" + esc(words) +
             (member(part, "why_not") ? ": " + esc(text_of(part, "why_not")) : std::string()) +
             "</span>. ";
    }
    // Decides between the lead word and a comma. It cannot be derived from i, as states with a
    // count of zero are skipped.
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
         std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
         std::to_string(width) + " " + std::to_string(height) +
         "\" role=\"img\" aria-label=\"block map of mtd" + id + "\">\n";
    // The offset scale: block numbers along the top, each row's offset in
    // the partition at its left.
    for (int c = 0; c < MAP_COLUMNS; c += 8)
        o += "<text x=\"" + std::to_string(left + c * CELL) + "\" y=\"11\">+" + std::to_string(c) +
             "</text>";
    // The labels are offsets within the partition, not flash addresses; with 0x20000 byte blocks
    // the second row reads 0x400000.
    for (size_t row = 0; row < rows; ++row)
        o += "<text class=\"offset\" x=\"0\" y=\"" +
             std::to_string(top + static_cast<int>(row) * CELL + 11) + "\">" +
             hex(row * MAP_COLUMNS * eb) + "</text>";
    o += "\n";
    for (size_t i = 0; i < n; ++i) {
        const BlockState *s = states[i];
        // Block 33 falls in column 1 of row 1, so its cell is at x 78 + 14 = 92 and y 16 + 14 =
        // 30.
        const int x = left + static_cast<int>(i % MAP_COLUMNS) * CELL;
        const int y = top + static_cast<int>(i / MAP_COLUMNS) * CELL;
        // A block without a known state is drawn white and labelled "unknown", so the numbering of
        // the cells after it stays right.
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

// Writes each log line as a list item whose data-level the script compares with the selected
// level. Failure lines are marked by position in the log, and with more than one program the lines
// are also tagged by pid.
void log_section(std::string &o, const json &r)
{
    const json &log = array_of(r, "log");
    o += "<section id=\"log\"><h2>Log (" + std::to_string(log.size()) + " lines)</h2>\n";
    // The control starts out hidden and the script reveals it, so a browser without scripting
    // shows no filter that does nothing.
    o += "<p id=\"logfilter\" hidden><label>Show levels up to <select id=\"levelfilter\">";
    // Level 7 is preselected, so at first the filter hides no line.
    for (int l = 0; l <= 7; ++l)
        o += "<option value=\"" + std::to_string(l) + "\"" + (l == 7 ? " selected" : "") + ">" +
             std::to_string(l) + " " + level_name(l) + "</option>";
    o += "</select></label></p>\n<p>The device program writes its addresses and sizes in hex "
         "without 0x (start_addr:400000 is 0x400000). Lines marked red on the left belong to the "
         "failure.</p>\n<ol id=\"loglines\">\n";
    // A run that handed over: which program wrote each line, by the PID it
    // names ("upgrader pid14,tid14,l6: ...").
    const json &parts = array_of(r, "programs");
    std::vector<std::string> pids;
    if (parts.size() > 1) {
        o += "<p id=\"log-programs\">Lines of two programs:";
        for (size_t k = 0; k < parts.size(); ++k) {
            // The leading space and trailing comma make the match exact: " pid1," is not found in
            // " pid14,". The position in pids is the number written to data-program, so an entry
            // is pushed for each program.
            pids.push_back(" pid" + text_of(parts[k], "pid") + ",");
            o += std::string(k == 0 ? " " : ", then ") + esc(text_of(parts[k], "program")) +
                 " (pid " + esc(text_of(parts[k], "pid", "?")) + ")";
        }
        o += "; each line names its program's pid.</p>\n";
    }
    std::vector<bool> of_failure(log.size(), false);
    // Entries that are no integer, negative or past the end of the log are ignored, which keeps
    // the indexing of of_failure within bounds.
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
        // A line without a level gets -1, which is below each setting of the filter, so such a
        // line is never hidden.
        const long long level = integer_of(line, "level", -1);
        if (i > 0 && has_number(line, "time") && has_number(log[i - 1], "time")) {
            const double gap = number_of(line, "time") - number_of(log[i - 1], "time");
            // Lines at 12.0 s and 13.1 s get a pause entry of 1.1 s between them. Its level of 0
            // keeps the entry visible at each filter setting.
            if (gap >= 0.9)
                o += "<li class=\"pause\" data-level=\"0\">" + fixed(1, gap) +
                     " s without a line: one of the device program's fixed pauses</li>\n";
        }
        const std::string when =
            has_number(line, "time") ? "<span class=\"t\">" + fixed(3, number_of(line, "time") - t0) + "</span>"
                                     : "";
        std::string attrs;
        const std::string text = text_of(line, "text");
        // Only the part before the first ": " identifies the writer. A pid that appears later, in
        // the message itself, must not assign the line to that program.
        const size_t prefix = text.find(": ");
        for (size_t k = 0; k < pids.size(); ++k) {
            const size_t at = text.find(pids[k]);
            if (at != std::string::npos && (prefix == std::string::npos || at < prefix))
                attrs += " data-program=\"" + std::to_string(k) + "\"";
        }
        if (of_failure[i]) {
            // An id may occur only once in a page, so just the first failure line gets it; the
            // others carry data-failure alone.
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
    // The loop variable is unsigned because isalnum is undefined for negative values other than
    // EOF, and because a sign-extended byte would print as more than two hex digits.
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            // Holds the percent sign, two digits and the terminator; a space, for example, becomes
            // %20.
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
    // With nothing kept the section is left out altogether, heading included.
    if (kept.empty())
        return;
    o += "<section id=\"kept\"><h2>Files kept</h2><ul>\n";
    for (const json &k : kept) {
        // The directory part of the reported path is dropped and kept_link takes its place, so the
        // link depends on what the caller passes in and not on where the run stored the file.
        const std::string name = base_name(text_of(k, "path"));
        o += "<li>" + esc(text_of(k, "what")) + ": ";
        // Two encodings are applied in turn: link_path for the URL and then esc for the attribute
        // around it.
        o += name.empty() ? "unknown"
                          : "<a href=\"" + esc(link_path(kept_link + name)) + "\">" + esc(name) + "</a>";
        o += "</li>\n";
    }
    o += "</ul></section>\n";
}

}  // namespace

// kept_link is put directly in front of each kept file's name, so it has to end in a '/' if it
// names a directory.
std::string render_html_report(const nlohmann::ordered_json &report, const std::string &kept_link)
{
    // A report that does not name its command is rendered as a run.
    const bool plan_only = text_of(report, "command", "run") == "plan";
    std::string package_name;
    if (const json *pkg = member(report, "package"))
        package_name = base_name(text_of(*pkg, "file"));
    std::string o;
    // Saves repeated growth of the string while the sections are appended; a longer page simply
    // grows past it.
    o.reserve(64 * 1024);
    // The policy blocks all loading from elsewhere. Inline style and script have to be allowed, as
    // the page carries both within itself.
    o += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'; "
         "script-src 'unsafe-inline'; img-src data:\">\n<title>devsim " +
         std::string(plan_only ? "plan" : "run") +
         (package_name.empty() ? "" : ": " + esc(package_name)) + "</title>\n<style>" + STYLE +
         "</style></head>\n<body>\n<h1>devsim " + (plan_only ? "burn plan" : "run report") +
         (package_name.empty() ? "" : ": " + esc(package_name)) + "</h1>\n";
    // A run shows its error inside the verdict section; a plan has no such section, so its error
    // gets a small box with the same id.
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
        // Comes after the sections because it looks up its elements as soon as it runs. It belongs
        // to runs only: without the log section the level selector would not exist and the script
        // would stop with an error.
        o += "<script>" + std::string(SCRIPT) + "</script>\n";
    }
    o += "</body></html>\n";
    return o;
}

}  // namespace devsim
