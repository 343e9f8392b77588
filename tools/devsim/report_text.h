// devsim's report (report.h) as text for a terminal: what devsim prints
// without --json. The text is a pure function of the report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim {

// The report for a terminal; verbose: with the device's whole log (plan).
// The report must have the members, of their types, that devsim writes
// (report.h) for its command.
std::string report_text(const nlohmann::ordered_json &report, bool verbose = false);

}  // namespace devsim
