/*
 * Turns a finished JSON report into terminal text, in a fixed order: package, verification and
 * plan, outcome, power cut, flash, messages, then kept files or the device's log. Each section
 * appears only when its member is in the report, so reports with different members go through one
 * function. The pieces are appended to one string stream, and the report itself is only read.
 * Since a const json must not be indexed with a key it lacks, optional members are tested with
 * contains() or read with value(); the members inside a section are taken as present.
 */
#include "tools/devsim/report_text.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "tools/devsim/findings.h"
#include "tools/devsim/report.h"
#include "tools/uimon/uimon_format.h"

namespace devsim {

using json = nlohmann::ordered_json;

std::string report_text(const json &r, bool verbose)
{
    // error, when there is one, is devsim's message on stderr.
    std::ostringstream o;
    if (r.contains("package") && r["package"].contains("header")) {
        const json &h = r["package"]["header"];
        // A json value streamed directly is printed as JSON, so a string would come out in quotes.
        // Strings therefore go through get<std::string>(), while numbers are streamed as they are.
        o << "package  " << r["package"]["file"].get<std::string>() << ", "
          << r["package"]["file_size"] << " bytes, rom_version "
          << (h["rom_version"].is_string() ? h["rom_version"].get<std::string>() : "?")
          << ", device_id " << h["device_id"] << ", encrypt_type " << h["encrypt_type"] << "\n";
    }
    // A verification's result and its plan, one line per partition header.
    auto plan_lines = [&](const json &v, const json &plan) {
        // The caller has already written the label up to "result ", so this continues that line.
        // The number always comes first, because a code without a known name has a null
        // result_name.
        o << v["result"];
        if (!v["result_name"].is_null())
            o << " " << v["result_name"].get<std::string>() << " ("
              << result_phrase(v["result"].get<int>()) << ")";
        // The refusal is tested first, then the same version: verification_json() counts that
        // result as accepted too, so testing plain acceptance earlier would hide the "would write
        // nothing" case.
        o << (!v["accepted"].get<bool>() ? ", the device would refuse the package"
              : v.value("same_version", false)
                  ? ", the package's ROM version is installed already: the device would write nothing "
                    "and request the reboot"
                  : ", the device would accept the package")
          << "\n";
        // older_than_installed is true only when the installed version was a readable string, so
        // rom_version_installed is not null here. The package's own version comes from the outer
        // report, also when the lambda prints the tool's plan.
        if (v.value("older_than_installed", false) && r.contains("package") &&
            r["package"].contains("header") && r["package"]["header"]["rom_version"].is_string())
            o << "  rom_version " << r["package"]["header"]["rom_version"].get<std::string>()
              << " is older than the installed " << v["rom_version_installed"].get<std::string>()
              << ": a device that requires signatures refuses it (UPD_MSG_ROM_VERSION_OLDER), a "
                 "plain one goes by the partitions' versions\n";
        for (const json &part : plan) {
            char line[260];
            // The widths pad but do not cut, so a longer kind or version shifts the columns after
            // it. plan_json() clears burn for a refused package, so each of its partitions reads
            // "leave".
            snprintf(line, sizeof(line), "  [%d] mtd%-3d %-14s package %-12s installed %-12s plan: %-6s %s\n",
                     part["index"].get<int>(), part["partition_id"].get<int>(),
                     part["kind"].get<std::string>().c_str(),
                     part["package_version"].get<std::string>().c_str(),
                     part["installed_version"].is_null()
                         ? "-"
                         : part["installed_version"].get<std::string>().c_str(),
                     part["burn"].get<bool>() ? "write" : "leave",
                     part["reason"].get<std::string>().c_str());
            o << line;
        }
    };
    if (r.contains("signature") && r["signature"].is_object())
        o << "signature  " << signature_words(r["signature"]) << "\n";
    if (r.contains("verification")) {
        o << "\nburn plan (devsim's own verification on a twin of the device): result ";
        plan_lines(r["verification"], r["plan"]);
    }
    // tool_plan can be present and null, hence the is_object() test. It holds its own verification
    // and plan, in the same form as the report's.
    if (r.contains("tool_plan") && r["tool_plan"].is_object()) {
        o << "after the handover (the same verification with the tool extracted, as the tool "
             "checks the package): result ";
        plan_lines(r["tool_plan"]["verification"], r["tool_plan"]["plan"]);
    }
    if (r.contains("verdict")) {
        o << "\noutcome: " << verdict_words(r["verdict"].get<std::string>());
        // value() returns a temporary, which this reference keeps alive to the end of the block. A
        // missing failure becomes null, and the later uses of f test is_object() first, because
        // indexing null by key throws.
        const json &f = r.value("failure", json());
        if (f.is_object()) {
            o << ": failure ID " << f["id"] << " (" << f["meaning"].get<std::string>() << ")";
            // The result is named only when it says more than the meaning already printed. With
            // both equal, the line ends "(NAME): phrase" instead of giving the name twice.
            if (!f["result_name"].is_null() &&
                f["result_name"].get<std::string>() != f["meaning"].get<std::string>())
                o << ", result " << f["result_name"].get<std::string>() << " ("
                  << f["phrase"].get<std::string>() << ")";
            else if (!f["phrase"].is_null())
                o << ": " << f["phrase"].get<std::string>();
        }
        o << "\n  " << ending_sentence(r) << ", " << r["duration_s"] << " s";
        if (r.contains("pauses_s"))
            o << " (" << r["pauses_s"] << " s of it in the device program's fixed pauses)";
        o << "\n";
        const std::vector<std::string> programs = program_lines(r);
        // The first line carries the label; the others are indented by its 12 characters so that
        // the programs line up.
        for (size_t i = 0; i < programs.size(); ++i)
            o << (i == 0 ? "  programs: " : "            ") << programs[i] << "\n";
        if (f.is_object() && f["flash_fault"].is_object()) {
            const json &x = f["flash_fault"];
            o << "  flash fault: mtd" << x["partition"] << " block " << x["block"] << ", "
              << x["line"].get<std::string>();
            if (!x["call"].is_null())
                o << " (erase or write call " << x["call"] << ")";
            o << "\n";
        }
        if (f.is_object() && !f["log_lines"].empty()) {
            o << "  the device's log at the failure:\n";
            for (const json &i : f["log_lines"]) {
                // log_lines holds indexes into the report's log, not texts. Whatever reorders the
                // log must renumber them, as order_programs_lines() does.
                const json &l = r["log"][i.get<size_t>()];
                std::string text = l["text"].get<std::string>();
                // A logged text may end in newlines of its own; they are dropped because one is
                // added below.
                while (!text.empty() && text.back() == '\n')
                    text.pop_back();
                o << "    <" << l["level"] << "> " << text << "\n";
            }
        }
    }
    if (r.contains("power_cut") && !r["power_cut"].is_null()) {
        const json &c = r["power_cut"];
        o << "power cut at erase or write call " << c["at"] << " (seed " << c["seed"] << "): ";
        // "Not reached" means that the run ended before the chosen call: with the cut set at 500
        // and a run of 320 calls, the count printed after it shows why.
        if (c["cut"].get<bool>() && c["operation"].is_object())
            o << "cut during " << call_words(c["operation"]) << ", block "
              << c["operation"]["block"] << " of mtd" << c["operation"]["partition"];
        else
            o << "not reached";
        if (r.contains("operations"))
            o << "; the run made " << r["operations"]["calls"] << " erase and write calls";
        o << "\n";
    }
    if (r.contains("kept_device") && !r["kept_device"].is_null())
        o << "started on the device kept in " << r["kept_device"]["dir"].get<std::string>()
          << "\n";
    if (r.contains("partitions")) {
        o << "\nflash (" << BLOCK_LEGEND << "):\n";
        for (const json &f : r["partitions"]) {
            o << "  mtd" << f["id"] << "  " << f["block_map"].get<std::string>() << "\n      ";
            // planned is an index into the package's partitions, so 0 is a real value and only
            // null means that no data was meant for this partition.
            if (!f["planned"].is_null())
                o << "planned: package partition [" << f["planned"] << "], " << f["data_bytes"]
                  << " bytes; ";
            else
                o << "not planned; ";
            const std::string done = f.value("done", std::string());
            // The claim about the package's data is made only for a planned partition; without a
            // plan there is nothing to compare the flash with.
            if (done == "written")
                o << "written" << (f["planned"].is_null() ? "" : ", the flash holds the package's data");
            else if (done == "differs")
                o << "written, but the flash DIFFERS from the package's data";
            else if (done == "not_planned")
                o << "left alone";
            else
                o << (done == "not_written" ? "not written" : done);
            if (f.contains("why_not") && f["why_not"].is_string())
                o << ": " << f["why_not"].get<std::string>();
            o << "\n";
        }
        if (r.contains("operations"))
            o << "  " << r["operations"]["calls"]
              << " erase and write calls (the K of --power-cut K, numbered in ops.log), "
              << r["operations"]["count"] << " flash operations in all\n";
    }
    if (r.contains("ui")) {
        // Message times are shown relative to this. make_stable() sets it to 0, since its times
        // already count from the start.
        const double t0 = r.value("start_time", 0.0);
        o << "\nUI and state messages (seconds from the start):\n";
        const json &ui = r["ui"];
        auto is_progress = [&](size_t i) {
            return ui[i]["receiver_id"].get<int>() == UI_ID && ui[i]["msg_id"].get<int>() == MSG_PROGRESS;
        };
        for (size_t i = 0; i < ui.size(); ++i) {
            const json &m = ui[i];
            const int receiver = m["receiver_id"].get<int>();
            const int msg_id = m["msg_id"].get<int>();
            const int v = m["param1"].get<int>();
            std::string what;
            if (is_progress(i)) {
                // A burst of progress messages (the flasher's, block by block)
                // is one line.
                size_t last = i;
                // The gap is measured from the previous message, not from the first of the burst:
                // times 0.0, 0.4 and 0.8 make one line, while a gap of 0.5 starts a new one. Any
                // other message in between also ends the burst.
                while (last + 1 < ui.size() && is_progress(last + 1) &&
                       ui[last + 1]["time"].get<double>() - ui[last]["time"].get<double>() < 0.5)
                    ++last;
                what = "progress " + std::to_string(v) + "%";
                // Both ends are counted: i = 4 and last = 9 give 6 messages.
                if (last > i)
                    what += " .. " + std::to_string(ui[last]["param1"].get<int>()) + "% (" +
                            std::to_string(last - i + 1) + " messages)";
                // Skips the messages just merged; the loop's ++i then moves past the last one. m
                // still refers to the first, so the line shows when the burst began.
                i = last;
            } else if (receiver == UI_ID && msg_id == MSG_FAILED) {
                what = "failed: ID " + std::to_string(v) + " (" + uimon::failure_meaning(v) +
                       "), countdown " + std::to_string(m["param2"].get<int>());
            } else if (msg_id == MSG_STATE && receiver == 1) {
                // A state goes out once per receiver id, so the copy to id 1 stands for them all.
                what = "state " + std::to_string(v) + " " + uimon::state_name(v) + " (ids 1..10)";
            } else if (msg_id == MSG_STATE) {
                continue;  // the same broadcast to ids 2..10
            } else {
                what = "message " + std::to_string(msg_id) + " to " + std::to_string(receiver);
            }
            char line[200];
            snprintf(line, sizeof(line), "  %8.3f  %s\n", m["time"].get<double>() - t0, what.c_str());
            o << line;
        }
    }
    if (r.contains("foreign_ui") && !r["foreign_ui"].empty()) {
        const double t0 = r.value("start_time", 0.0);
        o << "\nforeign messages (of other users' processes, not the upgrader's; not counted):\n";
        for (const json &m : r["foreign_ui"]) {
            char line[240];
            // The uid is read as long long because a large unsigned uid would not fit an int.
            // make_stable() sets these times to null, which are printed as 0.
            snprintf(line, sizeof(line),
                     "  %8.3f  uid %lld pid %d: message 0x%x to %d, sender_id %d, param1 %d, "
                     "param2 %d\n",
                     m["time"].is_number() ? m["time"].get<double>() - t0 : 0.0,
                     m["sender_uid"].get<long long>(),
                     m["sender_pid"].get<int>(), static_cast<unsigned>(m["msg_id"].get<int>()),
                     m["receiver_id"].get<int>(), m["sender_id"].get<int>(),
                     m["param1"].get<int>(), m["param2"].get<int>());
            o << line;
        }
    }
    // The three endings exclude each other: a report with kept files lists those and not the log,
    // even when verbose.
    if (r.contains("kept")) {
        o << "\nkept:\n";
        for (const json &k : r["kept"])
            o << "  " << k["what"].get<std::string>() << ": " << k["path"].get<std::string>() << "\n";
    } else if (r.contains("log") && verbose) {
        o << "\nthe device's log of the verification:\n";
        for (const json &l : r["log"])
            o << "  <" << l["level"] << "> " << l["text"].get<std::string>() << "\n";
    } else if (r.contains("log") && r.contains("verification")) {
        const json &v = r["verification"];
        // Lines are looked up only for a refusal whose code has a name, since the name is what
        // failure_lines() is given. Otherwise the list stays empty and no heading is printed.
        const std::vector<size_t> lines =
            v["result_name"].is_string() && !v["accepted"].get<bool>()
                ? failure_lines(r["log"], v["result_name"].get<std::string>())
                : std::vector<size_t>();
        if (!lines.empty())
            o << "\nthe device's log at the refusal:\n";
        for (size_t i : lines)
            o << "  <" << r["log"][i]["level"] << "> " << r["log"][i]["text"].get<std::string>() << "\n";
        // Printed with or without a refusal, and it counts the whole log, not just the lines shown
        // above.
        o << "\n(" << r["log"].size() << " lines of the device's log: devsim plan -v shows them)\n";
    }
    return o.str();
}

}  // namespace devsim
