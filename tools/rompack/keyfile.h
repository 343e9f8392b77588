// Reads a package key file (the format the build reads at configure time):
//   [rompack]
//   partition_head_key = <16 printable ASCII characters>
//   partition_head_iv = <32 hex digits>
//   header_subst_table = <512 hex digits: a permutation of 0..255, byte 0 first>
// Lines starting with ';' or '#' are comments. Error texts name the file, the
// line and the rule, never a key value.
#pragma once

#include <string>

#include "rompack/rom_writer.h"

// Parses text (read from path, used in messages). Returns true and fills
// *keys, or false with the reason in *error.
bool parse_key_text(const std::string &text, const std::string &path, RomKeys *keys, std::string *error);

// Reads and parses the file at path. Returns true and fills *keys, or false
// with the reason in *error.
bool read_key_file(const std::string &path, RomKeys *keys, std::string *error);
