// devsim's device description: a TOML file that says what the simulated
// device is (board files, installed versions, environment dump, MTD
// partitions with their bad blocks). See docs/devsim-device.toml.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/device.h"

namespace devsim {

// Reads the description at path. Fields left out keep the values of
// sim::default_device(), except that a [[partition]] list replaces the
// default partitions as a whole. Returns true and fills *spec; false with
// *error (the file, the line and what is wrong) otherwise.
bool load_description(const std::string &path, sim::DeviceSpec *spec, std::string *error);

// The description as the report shows it.
nlohmann::ordered_json description_json(const sim::DeviceSpec &spec);

}  // namespace devsim
