// The program's identity: log name, banner and the tool handover's version test.
#pragma once

constexpr const char *UPGRADER_NAME = "upgrader";
constexpr const char *UPGRADER_VERSION = "1.10.0.21";
