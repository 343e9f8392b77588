/*
 * Serialises the report through nlohmann's dump, keeping members in insertion order.
 */
#include "tools/devsim/report.h"

namespace devsim {

std::string report_json(const nlohmann::ordered_json &report)
{
    return report.dump(2) + "\n";
}

}  // namespace devsim
