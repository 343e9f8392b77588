// The rompack build manifest (TOML):
//
//   [rom]
//   rom_version = "1.10.0.21"      # required; "a.b.c.d" or [a, b, c, d]
//   rom_type = 0                   # the other keys are optional, default 0
//   process_type = 0               # 1 = forced upgrade
//   device_id = 562                # default 562
//   oem_id = 0
//   mid_version = "0.0.0.0"
//   sw_protect = 0
//   compat_flags = 0               # 0x20 = not for boards with the CS32F035
//   encrypt_type = 0               # 1 = heads of 1024 bytes AES-128-CBC encrypted
//   scramble_key = 0               # first scramble key byte, 0..255
//
//   [[partition]]                  # 0..14 of them, in package order
//   id = 3                         # 0..13 flash (MTD N), 255 and above special
//   type = "flash"                 # flash (0) | upgrader_tool (1) | config_modify (3)
//   version = "1.0.0.3"            # required
//   file = "kernel.img"            # required; relative to the manifest's folder
//   process_type = 0               # 1 = always written
//   data_type = 0
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"

// A manifest that cannot be used; what() is "FILE:LINE: what is wrong".
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The manifest or a data file it names cannot be read.
class ManifestFileError : public ManifestError {
public:
    using ManifestError::ManifestError;
};

// Reads the manifest at path and the data files it names. Throws
// ManifestFileError when the manifest or a data file cannot be read, and
// ManifestError for a malformed manifest, more than 14 partitions or a
// partition id or type that a package cannot carry. data_files, when not
// null, gets the path of every data file read, in partition order.
RomPackageSpec load_manifest(const std::string &path, std::vector<std::string> *data_files = nullptr);
