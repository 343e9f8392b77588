/*
 * Turns a rehearsal's JSON report into one HTML page, built by appending to a single string and
 * returned to the caller. The page opens with a verdict line, then has a table with a row per
 * device, and, when a device has power cut results, a colour legend and an SVG strip of cells per
 * such device. Report values are read through small lookup helpers that give a fallback for
 * absent, null or wrongly typed members, so a partial report still renders. Those helpers return
 * raw text, and escaping is done where the text is put into the markup. One table of cut statuses
 * supplies both the cell colours and the legend.
 */
#include "tools/devsim/rehearse_html.h"

#include <filesystem>

#include <cstdio>
#include <string>

namespace devsim
{

// Each entry holds the status word as the report spells it, the legend's label and the fill
// colour. The last entry must stay "error", because status_of falls back to it for a word it does
// not know.
const CutStatus CUT_STATUSES[CUT_STATUS_COUNT] = {
    {"repaired", "repaired: the next run left the flash of the uninterrupted run", "#2e9e44"},
    {"not_repaired", "not repaired", "#d1242f"},
    {"not_reached", "not reached (the run has fewer calls)", "#dcdcdc"},
    {"error", "could not be run", "#9a6700"},
};

namespace
{

using json = nlohmann::ordered_json;

// Cells per row. With the 40 pixel left margin for row numbers, a strip is 64 * 12 + 40 = 808
// pixels wide.
constexpr int STRIP_COLUMNS = 64;
constexpr int CELL = 12;  // pixels per cut cell, gap included
constexpr int CELL_GAP = 2;

// Embedded in the page's head, so the page needs no stylesheet beside it. The selectors depend on
// ids and classes written further down, such as tr.yes, tr.no and td.expect, and must change
// together with them.
const char STYLE[] = R"(
body{font:14px/1.4 sans-serif;color:#1f2328;background:#fff;margin:24px;max-width:1100px}
h1{font-size:22px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d0d7de}
table{border-collapse:collapse;margin:4px 0 12px;max-width:100%}td,th{overflow-wrap:anywhere}svg[viewBox]{max-width:100%;height:auto}td,th{border:1px solid #d0d7de;padding:2px 8px;text-align:left}
th{background:#f6f8fa}
#verdict{padding:10px 14px;border-radius:6px;font-size:16px}
#verdict.ok{background:#dafbe1;border:1px solid #2e9e44}#verdict.bad{background:#ffebe9;border:1px solid #d1242f}
tr.no td.expect{color:#d1242f;font-weight:bold}tr.yes td.expect{color:#1a7f37}
svg text{font:11px sans-serif;fill:#57606a}svg .cut:hover{stroke:#000}
#legend span{display:inline-block;margin-right:14px}.strip{display:block;margin:4px 0 12px}
ul.faults{font:12px/1.35 monospace}
)";

// Treats a non-object, a missing key and a JSON null alike, as nullptr. The pointer refers into j,
// so it is usable only while j lives unchanged.
const json *member(const json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Numbers and booleans come back in their JSON spelling, which is why callers compare with "true"
// or "0". An array or object gives the fallback, but a string that is present and empty is
// returned as it is.
std::string text_of(const json &j, const char *key, const std::string &fallback = "")
{
    const json *v = member(j, key);
    if (v == nullptr)
        return fallback;
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number() || v->is_boolean())
        return v->dump();
    return fallback;
}

const json &array_of(const json &j, const char *key)
{
    // Static because the function returns a reference: callers can loop over the result without a
    // check even when the member is missing.
    static const json empty = json::array();
    const json *v = member(j, key);
    return v != nullptr && v->is_array() ? *v : empty;
}

// Single quotes are left alone, so escaped text may only go into element content or double-quoted
// attributes. It must be applied once: a second pass would turn "&lt;" into "&amp;lt;".
std::string esc(const std::string &s)
{
    std::string out;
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
        default:
            out += c;
        }
    }
    return out;
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link to a kept file or folder relative to page_folder (the folder the
// page is written in), "" when there is none to give: the page names no
// host path.
std::string file_link(const std::string &page_folder, const std::string &path)
{
    if (page_folder.empty() || path.empty())
        return "";
    // Works on the path text alone and never touches the disk. With page_folder "/k", the path
    // "/k/a/report.json" gives "a/report.json"; an absolute path against a relative folder has no
    // answer and gives "".
    const std::filesystem::path rel =
        std::filesystem::path(path).lexically_normal().lexically_relative(page_folder);
    return rel.empty() ? "" : rel.string();
}

const CutStatus &status_of(const std::string &name)
{
    for (const CutStatus &s : CUT_STATUSES)
        if (name == s.name)
            return s;
    return CUT_STATUSES[CUT_STATUS_COUNT - 1];
}

// Builds plain text which the caller escapes. A failed run with failure_id 7, result_name "X", a
// where of "mtd3 write 0x40000 (block 2)" and written [1, 3] reads "failed ID 7 (X) at mtd3 write
// 0x40000 (block 2) [mtd1, mtd3]".
std::string outcome_text(const json &o)
{
    std::string t = text_of(o, "kind", "error");
    if (member(o, "failure_id") != nullptr)
        t += " ID " + text_of(o, "failure_id") + " (" + text_of(o, "result_name") + ")";
    if (member(o, "where") != nullptr)
        t += " at " + text_of(o, "where");
    std::string ids;
    for (const json &id : array_of(o, "written"))
        if (id.is_number())
            ids += (ids.empty() ? "mtd" : ", mtd") + id.dump();
    // Tests the beginning of t, not the whole, since the failure ID and place may already have
    // been added to the kind.
    if (!ids.empty() && (t.rfind("installed", 0) == 0 || t.rfind("failed", 0) == 0))
        t += " [" + ids + "]";
    if (t == "error" && !text_of(o, "error").empty())
        t += ": " + text_of(o, "error");
    return t;
}

// Appends one device's heading, strip and lists to o, and nothing for a device without power_cut.
void strip(std::string &o, const json &d, const std::string &page_folder)
{
    const json *pc = member(d, "power_cut");
    if (pc == nullptr)
        return;
    const json &cuts = array_of(*pc, "cuts");
    const std::string name = text_of(d, "name");
    if (cuts.empty()) {
        o += "<h3>" + esc(name) + ": no erase or write call, nothing to cut</h3>\n";
        return;
    }
    o += "<h3>" + esc(name) + ": " + std::to_string(cuts.size()) + " cuts of " +
         text_of(*pc, "operations", "0") + " erase and write calls, " +
         text_of(*pc, "repaired", "0") + " repaired, " + text_of(*pc, "not_repaired", "0") +
         " not repaired</h3>\n";
    // Rounds up: 64 cuts take (64 + 63) / 64 = 1 row, 65 take 2. The empty list has been handled
    // above, so there is at least one row.
    const int rows = static_cast<int>((cuts.size() + STRIP_COLUMNS - 1) / STRIP_COLUMNS);
    char head[256];
    snprintf(head, sizeof(head),
             "<svg class=\"strip\" data-device=\"%s\" data-cuts=\"%zu\" width=\"%d\" height=\"%d\" "
             "viewBox=\"0 0 %d %d\" role=\"img\">\n",
             esc(name).c_str(), cuts.size(), STRIP_COLUMNS * CELL + 40, rows * CELL + 4,
             STRIP_COLUMNS * CELL + 40, rows * CELL + 4);
    o += head;
    size_t i = 0;
    std::string faults;
    // Where each partition's calls begin: a mark at the cell's left edge and
    // a line under the strip.
    std::string previous, starts;
    for (const json &c : cuts) {
        const std::string at = text_of(c, "at");
        const std::string op = text_of(c, "operation");
        // The first word of the operation, "mtd3" from "mtd3 write 0x40000 (block 2)". Without a
        // space the whole text is taken.
        const std::string partition = op.substr(0, op.find(' '));
        // Compares with the last partition marked, so one that is returned to later gets a second
        // mark. An operation that does not begin with "mtd" leaves previous unchanged.
        if (partition.rfind("mtd", 0) == 0 && partition != previous) {
            // One pixel left of the cell, in the gap after its neighbour, so the mark does not
            // cover the cell's colour.
            const int mx = 40 + static_cast<int>(i % STRIP_COLUMNS) * CELL - 1;
            const int my = 2 + static_cast<int>(i / STRIP_COLUMNS) * CELL;
            char mark[192];
            snprintf(mark, sizeof(mark),
                     "<rect class=\"partition-start\" data-partition-start=\"%s\" x=\"%d\" y=\"%d\" "
                     "width=\"1\" height=\"%d\" fill=\"#1f2328\"/>\n",
                     esc(partition).c_str(), mx, my - 1, CELL);
            o += mark;
            // Escaped here, piece by piece, and therefore appended unescaped after the loop.
            starts += std::string(starts.empty() ? "" : ", ") + esc(partition) + " from cut " + esc(at);
            previous = partition;
        }
        const std::string st = text_of(c, "status", "error");
        // An unknown status gets the colour and data-status of "error", while the tooltip and the
        // list below keep the report's own word from st.
        const CutStatus &s = status_of(st);
        // The cell at i = 70 is in column 6 of row 1: x = 40 + 6 * 12 = 112 and y = 2 + 12 = 14.
        const int x = 40 + static_cast<int>(i % STRIP_COLUMNS) * CELL;
        const int y = 2 + static_cast<int>(i / STRIP_COLUMNS) * CELL;
        // Rows are labelled 1, 65, 129 and so on, the position in the list of cuts. This is not
        // the call number in "at", which differs when only chosen calls were cut.
        if (i % STRIP_COLUMNS == 0) {
            char label[96];
            snprintf(label, sizeof(label), "<text x=\"0\" y=\"%d\">%zu</text>\n", y + CELL - 3,
                     i + 1);
            o += label;
        }
        std::string title = "cut " + at;
        if (member(c, "operation") != nullptr)
            title += " (" + text_of(c, "operation") + ")";
        title += ": " + st;
        if (!text_of(c, "difference").empty())
            title += ": " + text_of(c, "difference");
        char cell[256];
        snprintf(cell, sizeof(cell),
                 "<rect class=\"cut\" data-at=\"%s\" data-status=\"%s\" x=\"%d\" y=\"%d\" "
                 "width=\"%d\" height=\"%d\" fill=\"%s\">",
                 esc(at).c_str(), s.name, x, y, CELL - CELL_GAP, CELL - CELL_GAP, s.colour);
        o += cell;
        // The title must be a child of the rect for browsers to show it as the cell's tooltip, so
        // the rect is closed only here.
        o += "<title>" + esc(title) + "</title></rect>\n";
        // Takes in "not_reached" and "error" too, not just "not_repaired".
        if (st != "repaired") {
            // The runs kept of the cut, and the commands that make it again.
            std::string li = "<li>" + esc(title);
            // The folder is tested on its own, because an empty one with "/cut-" added would no
            // longer be empty and would produce a link.
            if (!file_link(page_folder, text_of(c, "kept")).empty())
                li += " <a class=\"kept\" href=\"" + esc(file_link(page_folder, text_of(c, "kept") + "/cut-" + at)) +
                      "\">cut run</a> <a class=\"kept\" href=\"" +
                      esc(file_link(page_folder, text_of(c, "kept") + "/repair-" + at)) + "\">repair run</a>";
            if (!text_of(c, "reproduce").empty())
                li += "<br><code>" + esc(text_of(c, "reproduce")) + "</code>";
            faults += li + "</li>\n";
        }
        ++i;
    }
    // The SVG has to end before the paragraph and list, which are HTML elements; that is why both
    // were collected in strings during the loop.
    o += "</svg>\n";
    if (!starts.empty())
        o += "<p class=\"starts\">Partitions (a dark mark where each begins): " + starts + "</p>\n";
    if (!faults.empty())
        o += "<ul class=\"faults\">\n" + faults + "</ul>\n";
}

}  // namespace

// An empty page_dir turns links off: file_link then returns "" and names appear as plain text.
std::string render_rehearse_html(const json &r, const std::string &page_dir)
{
    const std::string page_folder =
        page_dir.empty() ? "" : std::filesystem::path(page_dir).lexically_normal().string();
    // The member check must come first, since operator[] on a const object requires the key to
    // exist.
    const std::string package = base_name(text_of(member(r, "package") ? r["package"] : json(), "file"));
    std::string o;
    // The policy blocks scripts and outside resources. 'unsafe-inline' is needed for styles, or
    // the browser would ignore the embedded style block.
    o += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'; img-src data:\">\n<title>devsim rehearsal: " +
         esc(package) + "</title>\n<style>" + STYLE +
         "</style></head>\n<body>\n<h1>devsim rehearsal: " + esc(package) + "</h1>\n";
    // A report without an exit code counts as 4, a run that could not be done, and so gets the
    // "bad" colouring.
    const std::string code = text_of(r, "exit_code", "4");
    const json empty = json::object();
    const json &s = member(r, "summary") != nullptr ? r["summary"] : empty;
    std::string verdict = text_of(s, "as_expected", "0") + " of " + text_of(s, "devices", "0") +
                          " devices as expected";
    if (text_of(s, "cuts", "0") != "0")
        verdict += ", " + text_of(s, "repaired", "0") + " of " + text_of(s, "cuts") +
                   " power cuts repaired";
    // A report-level error replaces the counts altogether.
    if (member(r, "error") != nullptr)
        verdict = "devsim: " + text_of(r, "error");
    const bool fast = member(r, "clock") != nullptr && text_of(r["clock"], "fast") == "true";
    o += "<section id=\"verdict\" class=\"" + std::string(code == "0" ? "ok" : "bad") +
         "\" data-exit-code=\"" + esc(code) + "\">" + esc(verdict) + " (exit status " + esc(code) +
         "; " + (fast ? "simulated" : "real") + " clock, " + esc(text_of(r, "jobs", "?")) +
         " runs at once, " + esc(text_of(r, "wall_s", "?")) + " s)</section>\n";

    o += "<h2>Devices</h2>\n<table id=\"matrix\"><tr><th>device</th><th>description</th>"
         "<th>outcome</th><th>expected</th><th>as expected</th><th>power cuts</th></tr>\n";
    for (const json &d : array_of(r, "devices")) {
        const json &oc = member(d, "outcome") != nullptr ? d["outcome"] : empty;
        const bool ok = text_of(d, "as_expected") == "true";
        std::string cuts = "-";
        // "-" means no cuts were asked for, "nothing to cut" that the list is empty. The total is
        // the length of the list, so cuts not reached or ended in error count in it but not as
        // repaired.
        if (const json *pc = member(d, "power_cut"))
            cuts = array_of(*pc, "cuts").empty()
                       ? "nothing to cut"
                       : text_of(*pc, "repaired", "0") + " of " +
                             std::to_string(array_of(*pc, "cuts").size()) + " repaired";
        o += "<tr class=\"device " + std::string(ok ? "yes" : "no") + "\" data-device=\"" +
             esc(text_of(d, "name")) + "\" data-outcome=\"" + esc(text_of(oc, "kind", "error")) +
             "\" data-as-expected=\"" + (ok ? "true" : "false") + "\"><td>" +
             (file_link(page_folder, text_of(d, "report")).empty()
                  ? esc(text_of(d, "name"))
                  : "<a href=\"" + esc(file_link(page_folder, text_of(d, "report"))) + "\">" + esc(text_of(d, "name")) + "</a>") +
             "</td><td>" + esc(base_name(text_of(d, "description"))) +
             "</td><td>" + esc(outcome_text(oc)) + "</td><td>" + esc(text_of(d, "expect")) +
             "</td><td class=\"expect\">" + (ok ? "yes" : "no") + "</td><td>" + esc(cuts) +
             "</td></tr>\n";
    }
    o += "</table>\n";

    bool any = false;
    // A power_cut object with an empty list is enough to show the section, as strip still writes a
    // heading for it.
    for (const json &d : array_of(r, "devices"))
        any = any || member(d, "power_cut") != nullptr;
    if (any) {
        o += "<h2>Power cuts</h2>\n<p>One cell per erase or write call of the device's run, cut "
             "there and run again on the device the cut left; hover for the call and the first "
             "difference from the uninterrupted run.</p>\n<div id=\"legend\">";
        // Names, colours and labels go in unescaped because they are constants of this file, so
        // they must stay free of HTML special characters and short enough for sw.
        for (const CutStatus &c : CUT_STATUSES) {
            char sw[256];
            snprintf(sw, sizeof(sw),
                     "<span><svg width=\"12\" height=\"12\"><rect class=\"swatch\" "
                     "data-status=\"%s\" width=\"10\" height=\"10\" fill=\"%s\"/></svg> %s</span>",
                     c.name, c.colour, c.label);
            o += sw;
        }
        o += "</div>\n";
        for (const json &d : array_of(r, "devices"))
            strip(o, d, page_folder);
    }
    o += "</body></html>\n";
    return o;
}

}  // namespace devsim
