// Board identity probes: the hardware version and the microcontroller type,
// read from the board-support driver's files in /proc/misc_vq0.
#pragma once

// Words of a hardware version a.b.c.d.e.f.g.h.
constexpr int HW_VERSION_WORDS = 8;

constexpr const char *HWID_COMMAND = "cat /proc/misc_vq0/hwid";
constexpr const char *MCU_VER_FILE = "/proc/misc_vq0/mcu_ver";

// Microcontroller types: bits 16..23 of the number in mcu_ver.
constexpr int MCU_TYPE_UNKNOWN = 0;  // nothing known: no restriction
constexpr int MCU_TYPE_CS32F035 = 1;
constexpr int MCU_TYPE_UNIDENTIFIED = 255;

// Fills hw[0..7] (the caller zeroes them first) from
// "562.0.0.<board revision>.0.0.0.0", the revision being what follows the first
// '=' of the first line of /proc/misc_vq0/hwid when that line contains
// "version" (the text is cut at 31 characters; a word that cannot be read
// keeps its value). Without such a line the version is 562.0.0.0.0.0.0.0.
// Logs the eight words at info level. Returns 0, always.
[[nodiscard]] int read_hw_version(int *hw);

// Reads the decimal number of /proc/misc_vq0/mcu_ver (its first 23
// characters, strtol-style, clamped to 32 bits) and stores its bits 16..23 in
// *type. Returns 0; -1 (logged, *type unchanged) when the file cannot be opened.
[[nodiscard]] int read_mcu_type(int *type);
