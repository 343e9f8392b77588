// The fixture reports: devsim's JSON reports of an upgrade with a bad block
// inside the data (upgrade_bad_block.json) and of a run whose flash write
// fails (write_fault.json); and as devsim writes them today, with the
// expected text and page of each in expected/ (report_golden_test.cpp): a
// run whose write fails (run_write_fault.json), a run on a kept device cut
// by the power (run_power_cut_kept_device.json), a refused plan
// (plan_refused.json), a run that the device refused before flashing
// (run_refused.json: the CS32F035 board of docs/rehearsal, every partition
// untouched) and a run whose upgrader hands over to an upgrader tool that
// flashes the package and requests the reboot (run_tool_handover.json).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fixture
{

inline nlohmann::ordered_json report(const std::string &name)
{
    std::ifstream in(std::string(DEVSIM_FIXTURES) + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return nlohmann::ordered_json::parse(s.str(), nullptr, false);
}

// The part of page from the block map of partition id to the end of its svg.
inline std::string block_map(const std::string &page, int id)
{
    const std::string start =
        "<svg class=\"blockmap\" data-partition=\"" + std::to_string(id) + "\"";
    size_t at = page.find(start);
    if (at == std::string::npos)
        return "";
    size_t end = page.find("</svg>", at);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The progress values uimon recorded in a report, in order.
inline std::vector<int> progress_values(const nlohmann::ordered_json &r)
{
    std::vector<int> values;
    for (const nlohmann::ordered_json &m : r["ui"])
        if (m["receiver_id"] == 210 && m["msg_id"] == 0x360002)
            values.push_back(m["param1"].get<int>());
    return values;
}

// The data-percent values of the plot's points in page, in order.
inline std::vector<int> plot_values(const std::string &page)
{
    std::vector<int> values;
    const std::string key = "class=\"pt\" data-t=\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        size_t p = page.find("data-percent=\"", at);
        if (p == std::string::npos)
            break;
        values.push_back(std::atoi(page.c_str() + p + 14));
    }
    return values;
}

}  // namespace fixture
