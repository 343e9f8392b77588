// The command-line layer that rompack's subcommands share.
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "keyfile.h"
#include "signing.h"
#include "tools/cli_util.h"

namespace {

// Moves package, key and output bytes between files or the standard streams and memory, and turns
// failures into messages and exit statuses. read_file and write_file print nothing: they return
// false with the reason in *error, so the caller chooses the wording and the status. load_keys and
// load_signing_key build on read_file, hand the text to a parser, and print on stderr themselves,
// keeping an unreadable file (EXIT_IO) apart from a malformed one (EXIT_INVALID). No state is kept
// between calls. The table below is help text only; the statuses that code returns are constants
// in command_line.h.
const tools::ExitStatus kExitStatuses[] = {
    {"0", "success; for verify and extract: the package is good; info: whatever the package holds"},
    {"1", "a file could not be read or written (package, manifest, data file, key file, output)"},
    {"2", "bad command line (unknown subcommand or option, missing argument)"},
    {"3", "invalid manifest or key file, or a package that would not fit 32-bit offsets",
     "build info verify extract sign"},
    {"4", "the keys do not match the package", "verify extract"},
    {"10", "not a ROM package (UPD_MSG_ARG_ADDR_ERR)", "verify extract sign"},
    {"11", "cut short: a header or the data runs past the end of the file (any check)",
     "verify extract sign"},
    {"12", "rom_header_size above 164 (UPD_MSG_ROM_HEADER_CHECKSUM_ERR)", "verify extract"},
    {"13", "ROM header tail magic (UPD_MSG_ROM_HEADER_RROM_ERR)", "verify extract"},
    {"14", "more than 14 partitions (UPD_MSG_PART_NUM_ERR)", "verify extract"},
    {"15", "ROM header checksum (UPD_MSG_ROM_HEADER_CHECKSUM_ERR)", "verify extract"},
    {"16", "package checksum, rom_checksum (UPD_MSG_ROM_CHECKSUM_ERR)", "verify extract"},
    {"20", "partition header magic (UPD_MSG_PART_HEADER_RPAT_ERR)", "verify extract"},
    {"21", "partition header checksum (UPD_MSG_PART_HEADER_CHECKSUM_ERR)", "verify extract"},
    {"22", "partition data checksum (UPD_MSG_PART_CHECKSUM_ERR)", "verify extract"},
    {"23", "partition id 14..254 (UPD_MSG_PARTITION_ID_ERROR)", "verify extract"},
    {"24", "flash partition with a partition_type other than 0 (UPD_MSG_PARTITION_TYPE_ERROR)",
     "verify extract"},
    {"30", "--pubkey: unsigned, no signature trailer after the package", "verify"},
    {"31", "--pubkey: the signature trailer is cut short or of an unknown format", "verify"},
    {"32", "--pubkey: signed by another key than those given", "verify"},
    {"33", "--pubkey: the signature does not hold", "verify"},
    {"34", "--pubkey: a partition lies outside the signed package", "verify"},
};

}  // namespace

// The table repeats as text the numbers that command_line.h defines as constants, so a change to
// one needs the same change in the other: "3" is EXIT_INVALID, "30" to "34" are the signature
// trailer statuses.
std::string exit_status_help(const std::string &subcommand)
{
    return tools::exit_status_text(kExitStatuses, subcommand);
}

// path "-" is standard input.
bool read_file(const std::string &path, Bytes *out, std::string *error)
{
    // Tested before any file access, so a file really named "-" has to be given as "./-". Both key
    // loaders come through here too, so a key can also be piped in.
    if (path == "-") {
        out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            *error = "standard input: read error";
            return false;
        }
        return true;
    }
    // The error_code overload does not throw. For a missing path it yields false, and the open
    // below then reports the reason.
    std::error_code ec;
    // On Linux a directory can be opened as an input stream and only reading it fails, so without
    // this test it could pass for an empty file.
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // assign replaces whatever *out held, so a buffer can be reused. An empty file gives an empty
    // buffer and success; judging the content is left to the caller.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = path + ": read error";
        return false;
    }
    return true;
}

// Writes through a temporary file beside path, so that a failed write never
// leaves a partial file under the final name. path "-" is standard output.
bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error)
{
    if (path == "-") {
        std::cout.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        // Output may still sit in a buffer after write; flushing first lets the test below see a
        // failure such as a closed pipe or a full disk.
        std::cout.flush();
        if (!std::cout) {
            *error = "standard output: write error";
            return false;
        }
        return true;
    }
    // Said plainly here: the temporary file's open would only say ENOENT.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare name such as "rom.bin" has an empty parent, meaning the current directory, and skips
    // this test. For "out/rom.bin" the parent is "out".
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        const bool exists = std::filesystem::exists(parent, ec);
        *error = path + ": the directory " + parent.string() + (exists ? " is not a directory" : " does not exist");
        return false;
    }
    // The name is fixed, not unique: "out/rom.bin" goes through "out/rom.bin.tmp", and a file
    // already there is overwritten. Being in the same directory keeps both names on one file
    // system, which rename needs.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        // close writes out what is still buffered and sets the stream's fail state if that fails,
        // so it has to come before the test that decides whether to rename.
        if (out)
            out.close();
        if (!out) {
            *error = path + ": cannot write (through " + tmp + "): " + std::strerror(errno);
            std::remove(tmp.c_str());
            return false;
        }
    }
    // Reached only once the temporary file is completely written and closed. Until the rename
    // succeeds, an earlier file under the final name keeps its old content.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// --keys FILE, or the keys built into this program. Returns 0, or the exit
// status after a message: EXIT_IO for a file that cannot be read,
// EXIT_INVALID for a malformed one.
int load_keys(const std::string &keys_file, RomKeys *keys)
{
    if (keys_file.empty()) {
        *keys = rom_built_in_keys();
        return 0;
    }
    std::string error;
    Bytes text;
    if (!read_file(keys_file, &text, &error)) {
        std::cerr << "rompack: cannot read the key file " << error << "\n";
        return EXIT_IO;
    }
    // keys_file is passed along with the text only to name the source; the content has already
    // been read.
    if (!parse_key_text(std::string(text.begin(), text.end()), keys_file, keys, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_INVALID;
    }
    return 0;
}

// Reads the key file at path holding a key of bytes bytes. Returns 0, or the
// exit status after a message.
int load_signing_key(const std::string &path, size_t bytes, Bytes *key)
{
    Bytes text;
    std::string error;
    if (!read_file(path, &text, &error)) {
        std::cerr << "rompack: cannot read the key file " << error << "\n";
        return EXIT_IO;
    }
    // The expected length comes from the caller, so one loader serves keys of different sizes.
    if (!parse_signing_key(std::string(text.begin(), text.end()), path, bytes, key, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_INVALID;
    }
    return 0;
}
