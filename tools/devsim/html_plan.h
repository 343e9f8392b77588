// The run report page's package and burn plan sections (the page is
// html_report.h): the package's ROM header and partition table with their
// checksums, and devsim's own verification with the plan and its reason per
// partition. Each appends its section to o; members missing or of another
// type are left out or shown as unknown.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim::page
{

// <section id="package">: the report's package member.
void package_section(std::string &o, const nlohmann::ordered_json &r);
// <section id="plan">: the report's verification and plan members.
void plan_section(std::string &o, const nlohmann::ordered_json &r);

}  // namespace devsim::page
