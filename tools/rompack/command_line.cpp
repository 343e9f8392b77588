// The command-line layer that rompack's subcommands share.
#include "command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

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

const tools::ExitStatus kExitStatuses[] = {
    {"0", "success", "build keygen sign"},
    {"0", "the package is good", "verify extract"},
    {"0", "whatever the package holds", "info"},
    {"1", "a file could not be read or written (package, manifest, data file, key file, output), or "
          "an output refused: one of the command's inputs or a key file"},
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
    {"35", "--installed-version: the package's ROM version is older than the installed one "
           "(UPD_MSG_ROM_VERSION_OLDER)", "verify"},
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

// Writes through a temporary file made beside path (mkstemp), synced and
// renamed into place, so that a failed write leaves the old file whole and
// no partial file under the final name. path "-" is standard output.
bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error)
{
    if (path == "-") {
        std::cout.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        std::cout.flush();
        if (!std::cout) {
            *error = std::string("standard output: cannot write: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Said plainly here: the temporary file's open would only say ENOENT.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        const bool exists = std::filesystem::exists(parent, ec);
        *error = path + ": the directory " + parent.string() + (exists ? " is not a directory" : " does not exist");
        return false;
    }
    // A file replaced keeps its mode; a new one gets the umask's. A device
    // or a pipe (/dev/null) is written as it is, never replaced.
    struct stat st {};
    mode_t mode = 0;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        size_t done = 0;
        ssize_t n = fd < 0 ? -1 : 0;
        while (fd >= 0 && done < size && (n = write(fd, data + done, size - done)) > 0)
            done += static_cast<size_t>(n);
        const int err = fd < 0 || n < 0 ? errno : done < size ? ENOSPC : 0;
        if (fd >= 0)
            (void)close(fd);
        if (err != 0) {
            *error = path + ": cannot write: " + std::strerror(err);
            return false;
        }
        return true;
    }
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        (void)umask(mask);
        mode = 0666 & ~mask;
    }
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot write (through a temporary file beside it): " + std::strerror(errno);
        return false;
    }
    const char *step = "cannot write";
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(n);
    }
    if (err == 0 && fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0) {
        step = "cannot sync";
        err = errno;
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) {
        step = "cannot rename the temporary file into place";
        err = errno;
    }
    if (err != 0) {
        *error = path + ": " + step + " (through " + tmp + "): " + std::strerror(err);
        (void)unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

// Whether the file at path holds a key: a package key file or a signing
// key (public or secret). Only small regular files are read.
bool is_key_file(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536)
        return false;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    RomKeys keys;
    Bytes key;
    const bool found = parse_key_text(text, path, &keys, &error) ||
                       parse_signing_key(text, path, SIGNING_PUBLIC_KEY_BYTES, &key, &error) ||
                       parse_signing_key(text, path, SIGNING_SECRET_KEY_BYTES, &key, &error);
    sodium_memzero(&keys, sizeof(keys));
    if (!key.empty())
        sodium_memzero(key.data(), key.size());
    return found;
}

}  // namespace

// The same file, whatever the path that names it, is told by its device
// and inode.
bool output_allowed(const std::string &path, const std::vector<NamedInput> &inputs, std::string *error)
{
    if (path == "-")
        return true;
    struct stat out {};
    if (stat(path.c_str(), &out) != 0)
        return true;  // a new file
    for (const NamedInput &in : inputs) {
        struct stat st {};
        if (in.path.empty() || in.path == "-" || stat(in.path.c_str(), &st) != 0)
            continue;
        if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
            *error = path + ": the output is " + in.what + " (" + in.path +
                     "), an input of this command: not replaced; choose another output";
            return false;
        }
    }
    if (is_key_file(path)) {
        *error = path + ": the output is a key file: a key is never replaced; choose another output";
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
