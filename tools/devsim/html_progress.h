// The run report page's progress section (the page is html_report.h): the
// UI's progress messages plotted against the seconds since the start, with
// the state broadcasts and failure IDs as marks, and the flashing once more
// on its own time scale when it spans less than a quarter of the run.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim::page
{

// Appends <section id="progress"> for the report's ui and start_time
// members to o; messages missing a member it needs are left out.
void progress_section(std::string &o, const nlohmann::ordered_json &r);

}  // namespace devsim::page
