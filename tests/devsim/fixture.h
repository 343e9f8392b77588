// The fixture reports: devsim's JSON reports of an upgrade with a bad block
// inside the data (upgrade_bad_block.json) and of a run whose flash write
// fails (write_fault.json).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/devsim/html_report.h"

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

// The progress values of the UI messages of a report, in order.
inline std::vector<int> progress_values(const nlohmann::ordered_json &r)
{
    std::vector<int> values;
    for (const nlohmann::ordered_json &m : r["ui"])
        if (m["kind"] == "progress")
            values.push_back(m["value"].get<int>());
    return values;
}

// The state name of a block map letter ("" for none).
inline std::string state_name(char letter)
{
    for (const devsim::BlockState &s : devsim::BLOCK_STATES)
        if (s.letter == letter)
            return s.name;
    return "";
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
