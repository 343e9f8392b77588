// The command-line layer that rompack's subcommands share: the exit
// statuses, the help texts of the common options, files read and written
// ("-" for the standard streams), the key files, and the interface each
// subcommand implements for main to register and dispatch it. Functions that
// return a status print their message on stderr first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "rompack/rom_writer.h"

constexpr int EXIT_IO = 1;       // a file could not be read or written
constexpr int EXIT_USAGE = 2;    // bad command line
constexpr int EXIT_INVALID = 3;  // bad manifest or key file, or the package cannot be built
constexpr int EXIT_KEYS = 4;     // verify, extract: the keys are not the package's
// verify --pubkey: the signature trailer.
constexpr int EXIT_UNSIGNED = 30;       // no trailer after the package
constexpr int EXIT_TRAILER = 31;        // a trailer cut short or of an unknown format
constexpr int EXIT_OTHER_KEY = 32;      // signed by a key other than those given
constexpr int EXIT_BAD_SIGNATURE = 33;  // the key's signature does not hold
constexpr int EXIT_UNSIGNED_PART = 34;  // a partition lies outside the signed package
constexpr int EXIT_OLDER = 35;          // older than the installed version (--installed-version)

using Bytes = std::vector<uint8_t>;

// The help texts of the options several subcommands take.
inline const std::string keys_help = "Key file (default: the keys this rompack was built with)";
inline const std::string package_help = "Package file (- for standard input)";

// The exit statuses that apply to subcommand (or, for "", to the whole
// tool), as --help shows them at its end.
std::string exit_status_help(const std::string &subcommand);

// Reads the file at path ("-": standard input) into *out. Returns true, or
// false with the reason, naming the file, in *error.
bool read_file(const std::string &path, Bytes *out, std::string *error);

// Writes through a temporary file made beside path, synced and renamed
// into place, so that a failed write leaves the old file whole and no
// partial file under the final name (a replaced file keeps its mode). path
// "-" is standard output. Returns true, or false with the reason (the step
// and strerror), naming the file, in *error; the temporary file is removed.
bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error);

// An input of a command, as a refused output names it ("the manifest").
struct NamedInput {
    std::string path;
    std::string what;
};

// Whether path may be written as the command's output: not when it is the
// same file as one of inputs (device and inode, whatever the path) nor an
// existing key file (a package key file or a signing key). "-" and a file
// that does not exist yet are always allowed. Returns true, or false with
// the reason, naming the file, in *error.
bool output_allowed(const std::string &path, const std::vector<NamedInput> &inputs, std::string *error);

// --keys FILE, or the keys built into this program. Returns 0, or the exit
// status after a message: EXIT_IO for a file that cannot be read,
// EXIT_INVALID for a malformed one.
[[nodiscard]] int load_keys(const std::string &keys_file, RomKeys *keys);

// Reads the key file at path holding a key of bytes bytes. Returns 0, or the
// exit status after a message: EXIT_IO for a file that cannot be read,
// EXIT_INVALID for a malformed one.
[[nodiscard]] int load_signing_key(const std::string &path, size_t bytes, Bytes *key);

// One subcommand of rompack on the command line: what its add_ function
// added to the tool's CLI::App, and what runs once the command line has
// named it (the options parsed), returning the exit status.
struct Subcommand {
    CLI::App *app;
    std::function<int()> run;
};
