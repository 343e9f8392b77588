/*
 * Appends the package and burn plan sections to the page, turning report members into escaped
 * table cells. Both sections read the report through the typed lookups, so an absent member ends
 * up as a blank cell, a word such as "unreadable" or a skipped phrase. The package section
 * collects the ROM header as ready-made cells first and then lays them out in rows, followed by
 * one row per partition. The plan section uses one table writer for the first verification and
 * again for the plan after a handover, and works out a reason itself where the report gives none.
 */
#include "tools/devsim/html_plan.h"

#include <vector>

#include "tools/devsim/findings.h"
#include "tools/devsim/html_fields.h"

namespace devsim::page
{

namespace
{

// A size in bytes, and in hex as the device's log writes sizes (without 0x
// there).
std::string size_cell(const json &j, const char *field)
{
    // A member that is no number is shown as its text, which leaves the cell blank when it is
    // missing.
    if (!has_number(j, field))
        return esc(text_of(j, field));
    // For example 131072 becomes 131072 followed by 0x20000 in the grey hex span. The decimal text
    // comes from a JSON number, so it needs no escaping.
    return text_of(j, field) + " <span class=\"hex\">" +
           hex(static_cast<uint64_t>(integer_of(j, field))) + "</span>";
}

// Returns the whole table cell, not just its text, because the outcome is also carried by the
// cell's class. Callers must not wrap the result in another td.
std::string checksum_cell(const json &j, const char *field)
{
    // The recomputed value is looked up under the same name with a suffix: rom_checksum is
    // compared with rom_checksum_computed.
    const std::string computed = std::string(field) + "_computed";
    if (!has_number(j, field))
        return "<td>unreadable</td>";
    const std::string stored = hex(static_cast<uint64_t>(integer_of(j, field)));
    // With a stored value but no computed one there is nothing to compare, so the cell is marked
    // bad and still shows what was stored.
    if (!has_number(j, computed.c_str()))
        return "<td class=\"badsum\">" + stored + " (data outside the file)</td>";
    if (integer_of(j, field) == integer_of(j, computed.c_str()))
        return "<td class=\"good\">" + stored + " good</td>";
    return "<td class=\"badsum\">" + stored + " bad (computed " +
           hex(static_cast<uint64_t>(integer_of(j, computed.c_str()))) + ")</td>";
}

// Why the verification did or did not plan a partition for writing, when
// the report does not say.
std::string plan_reason(const json &p, const json &verification)
{
    // The tests below run in order and the first that fits gives the reason, so the special kinds
    // are settled before burn and the versions are looked at.
    const std::string kind = text_of(p, "kind");
    const json *examined = member(p, "examined");
    // Only an explicit false counts as not examined. flag_of would not do here, because it also
    // gives false for a missing member, and then each partition without the member would be
    // reported as skipped.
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
    // A planned write is explained by its two versions, for example "installed 3, package 4", or
    // by the lack of an installed one.
    if (flag_of(p, "burn"))
        return installed.empty() ? "no installed version known"
                                 : "installed " + installed + ", package " + package;
    // The presence test comes first because flag_of cannot tell a missing accepted from a false
    // one, and a verification that says nothing must not read as a rejection.
    if (member(verification, "accepted") && !flag_of(verification, "accepted"))
        return "package rejected";
    return installed == package ? "the same version is installed" : "left as it is";
}

}  // namespace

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
        // Anything but the boolean true counts as a failed structure check, and then the name of
        // the check is printed in place of "good".
        const bool ok = good && good->is_boolean() && good->get<bool>();
        o += std::string(", structure <b class=\"") +
             (ok ? "good\">good" : "badsum\">" + esc(text_of(*v, "check"))) + "</b>";
    }
    o += "</p>\n";
    // The signature trailer, and whether the device checks it.
    if (const json *sig = member(r, "signature"); sig && sig->is_object())
        o += "<p id=\"signature\">Signature: " + esc(signature_words(*sig)) + "</p>\n";
    static const json no_header = json::object();
    const json *h = member(*pkg, "header");
    // Both arms are lvalues of one type, so hdr refers to the report's own header and nothing is
    // copied. With the empty object in its place each lookup below finds nothing and the table
    // still appears, filled with "unreadable".
    const json &hdr = h ? *h : no_header;
    // The ROM header in three columns of name and value.
    std::vector<std::string> cells;
    // value_cell has to be a complete td whose content is already escaped, since it is appended as
    // it is.
    auto cell = [&](const char *name, const std::string &value_cell) {
        cells.push_back("<td class=\"name\">" + std::string(name) + "</td>" + value_cell);
    };
    // as_hex takes effect for numbers only; a member of another type falls through to its escaped
    // text.
    auto field = [&](const char *name, bool as_hex) {
        if (!member(hdr, name))
            return cell(name, "<td>unreadable</td>");
        if (as_hex && has_number(hdr, name))
            return cell(name, "<td>" + hex(static_cast<uint64_t>(integer_of(hdr, name))) + "</td>");
        cell(name, "<td>" + esc(text_of(hdr, name)) + "</td>");
    };
    // The order of these calls is the order on the page, left to right and then down.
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
    // The 16 cells make five full rows and a sixth with one cell; the second test in the inner
    // loop stops that last row at the end of the vector.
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

namespace {

// A verification's result and its plan: the paragraph (after lead) and the
// table; id names the result's element.
void plan_table(std::string &o, const json &verification, const json &plan, const char *lead,
                const char *id)
{
    // object_of hands back an empty object for a missing verification, and then the whole result
    // paragraph is left out.
    if (!verification.empty()) {
        o += std::string("<p>") + lead + ": result <b id=\"" + id + "\">" +
             esc(text_of(verification, "result", "?")) + "</b>";
        if (member(verification, "result_name"))
            o += " " + esc(text_of(verification, "result_name"));
        // Refusal is tested before the same version, so a package that is both refused and already
        // installed is described as refused. Without accepted in the report no judgement is
        // printed at all.
        if (member(verification, "accepted"))
            o += !flag_of(verification, "accepted") ? ": the device would refuse the package"
                 : flag_of(verification, "same_version")
                     ? ": the package's ROM version is installed already: the device would write "
                       "nothing and request the reboot"
                     : ": the device would accept the package";
        if (member(verification, "encrypt_type"))
            o += ", encrypt_type " + esc(text_of(verification, "encrypt_type"));
        if (member(verification, "tool_version"))
            o += ", tool version " + esc(text_of(verification, "tool_version"));
        o += "</p>\n";
    }
    if (plan.empty()) {
        o += "<p>No partition was planned.</p>";
        return;
    }
    o += "<table><tr><th>#</th><th>partition</th><th>kind</th><th>installed</th><th>package</th>"
         "<th>size</th><th>plan</th><th>why</th></tr>\n";
    for (const json &p : plan) {
        // One flag feeds both the data-burn attribute and the word in the plan column, so the two
        // cannot disagree.
        const bool yes = flag_of(p, "burn");
        // A reason given by the report wins; the one worked out from kind, versions and
        // verification only fills the gap.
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
    o += "</table>";
}

}  // namespace

void plan_section(std::string &o, const json &r)
{
    o += "<section id=\"plan\"><h2>Burn plan</h2>\n";
    // The result element's id differs between the two calls because an id may occur only once in a
    // page.
    plan_table(o, object_of(r, "verification"), array_of(r, "plan"),
               "devsim's own verification of the package on a twin of the device", "plan-result");
    const json &tool = object_of(r, "tool_plan");
    if (!tool.empty()) {
        o += "\n<h3 id=\"tool-plan\">After the handover</h3>\n";
        plan_table(o, object_of(tool, "verification"), array_of(tool, "plan"),
                   "the same verification with the tool extracted, as the tool checks the package",
                   "tool-plan-result");
    }
    o += "</section>\n";
}

}  // namespace devsim::page
