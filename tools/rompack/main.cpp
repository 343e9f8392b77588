// rompack: builds ROM packages from a manifest, and shows, verifies and
// unpacks existing ones. Exit statuses are listed in README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fingerprint.h"
#include "aes/aes128.h"
#include "inspect.h"
#include "keyfile.h"
#include "manifest.h"
#include "signing.h"
#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"
#include "tools/cli_util.h"

namespace {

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

using Bytes = std::vector<uint8_t>;

// path "-" is standard input.
bool read_file(const std::string &path, Bytes *out, std::string *error)
{
    if (path == "-") {
        out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            *error = "standard input: read error";
            return false;
        }
        return true;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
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
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        const bool exists = std::filesystem::exists(parent, ec);
        *error = path + ": the directory " + parent.string() + (exists ? " is not a directory" : " does not exist");
        return false;
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (out)
            out.close();
        if (!out) {
            *error = path + ": cannot write (through " + tmp + "): " + std::strerror(errno);
            std::remove(tmp.c_str());
            return false;
        }
    }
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
    if (!parse_key_text(std::string(text.begin(), text.end()), keys_file, keys, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_INVALID;
    }
    return 0;
}

// The exit status of verify and extract for each kind of failure; kept
// clear of 64..78, where sysexits.h gives statuses other meanings.
int failure_status(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return 0;
    case Failure::NotAPackage:
        return 10;
    case Failure::CutShort:
        return 11;
    case Failure::HeaderSize:
        return 12;
    case Failure::TailMagic:
        return 13;
    case Failure::PartitionCount:
        return 14;
    case Failure::HeaderChecksum:
        return 15;
    case Failure::RomChecksum:
        return 16;
    case Failure::PartitionMagic:
        return 20;
    case Failure::PartitionHeaderChecksum:
        return 21;
    case Failure::PartitionChecksum:
        return 22;
    case Failure::PartitionId:
        return 23;
    case Failure::PartitionType:
        return 24;
    }
    return 0;
}

// Keys that are not the package's show first where the device reads the
// descrambled header, after its checks of the magic, the header's size and
// bounds and the tail magic: a failure of those comes first.
bool keys_fail_first(const PackageInfo &info)
{
    switch (info.verdict.failure) {
    case Failure::NotAPackage:
    case Failure::HeaderSize:
    case Failure::TailMagic:
        return false;
    case Failure::CutShort:
        return info.header_readable;
    case Failure::None:
    case Failure::PartitionCount:
    case Failure::HeaderChecksum:
    case Failure::RomChecksum:
    case Failure::PartitionMagic:
    case Failure::PartitionHeaderChecksum:
    case Failure::PartitionChecksum:
    case Failure::PartitionId:
    case Failure::PartitionType:
        return true;
    }
    return true;
}

int package_status(const PackageInfo &info)
{
    if (info.keys.mismatch() && keys_fail_first(info))
        return EXIT_KEYS;
    return failure_status(info.verdict.failure);
}

// What verify and extract say about a package that is not good: the
// failure that gives the status first.
void report_failure(const std::string &path, const PackageInfo &info)
{
    const std::string keys_line = path + ": the keys do not match the package: " + info.keys.mismatch_text() + "\n";
    const std::string check_line = info.verdict.code != 0 ? path + ": " + verdict_line(info.verdict) + "\n" : "";
    if (info.keys.mismatch() && keys_fail_first(info))
        std::cerr << keys_line << check_line;
    else
        std::cerr << check_line << (info.keys.mismatch() ? keys_line : "");
}

int cmd_build(const std::string &manifest, const std::string &output, const std::string &keys_file)
{
    RomKeys keys;
    if (const int rc = load_keys(keys_file, &keys); rc != 0)
        return rc;
    RomPackageSpec spec;
    try {
        spec = load_manifest(manifest);
    } catch (const ManifestFileError &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return EXIT_IO;
    } catch (const ManifestError &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return EXIT_INVALID;
    }
    // rom_header_size is 128: scramble_key lies wholly in the header.
    put_key_check(keys, spec.scramble_key);
    Bytes image;
    if (rom_build(spec, keys, &image) != 0) {
        std::cerr << "rompack: " << manifest << ": the package would not fit 32-bit offsets (4 GiB)\n";
        return EXIT_INVALID;
    }
    std::string error;
    if (!write_file(output, image.data(), image.size(), &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    // With the package on standard output the summary goes to standard error.
    (output == "-" ? std::cerr : std::cout)
        << (output == "-" ? "standard output" : output) << ": " << image.size() << " bytes, "
        << spec.partitions.size() << " partitions\n";
    return 0;
}

bool load_package(const std::string &path, const std::string &keys_file, bool no_keys, Bytes *image,
                  RomKeys *keys, PackageInfo *info, int *status)
{
    if (!no_keys) {
        if (const int rc = load_keys(keys_file, keys); rc != 0) {
            *status = rc;
            return false;
        }
    }
    std::string error;
    if (!read_file(path, image, &error)) {
        std::cerr << "rompack: " << error << "\n";
        *status = EXIT_IO;
        return false;
    }
    *info = inspect_package(*image, no_keys ? nullptr : keys);
    if (!no_keys) {
        info->keys.fingerprint = key_fingerprint(*keys);
        info->keys.source = keys_file.empty() ? "built-in keys" : keys_file;
    }
    return true;
}

int cmd_info(const std::string &path, bool json, const std::string &keys_file, bool no_keys)
{
    Bytes image;
    RomKeys keys;
    PackageInfo info;
    int status = 0;
    if (!load_package(path, keys_file, no_keys, &image, &keys, &info, &status))
        return status;
    const SignatureInfo signature = inspect_signature(image, info);
    if (json) {
        nlohmann::ordered_json out = package_json(info, path);
        out["signature"] = signature_json(signature);
        std::cout << out.dump(2) << "\n";
    } else {
        std::cout << package_text(info, path) << signature_text(signature);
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
    if (!parse_signing_key(std::string(text.begin(), text.end()), path, bytes, key, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_INVALID;
    }
    return 0;
}

// The signature of a structurally good package against the public keys in
// pubkey_files: 0 after "PACKAGE: good, signed by ..." on stdout, else the
// status after the reason on stderr.
int verify_signature(const std::string &path, const Bytes &image, const PackageInfo &info,
                     const std::vector<std::string> &pubkey_files, bool say_good = true)
{
    std::vector<std::array<uint8_t, SIGNING_PUBLIC_KEY_BYTES>> keys;
    std::string ids;
    for (const std::string &file : pubkey_files) {
        Bytes key;
        if (const int rc = load_signing_key(file, SIGNING_PUBLIC_KEY_BYTES, &key); rc != 0)
            return rc;
        keys.emplace_back();
        std::copy(key.begin(), key.end(), keys.back().begin());
        uint8_t id[SIGNATURE_KEY_ID_BYTES];
        (void)signature_key_id(key.data(), id);
        ids += (ids.empty() ? "" : ", ") + hex_text(id, sizeof(id)) + " (" + file + ")";
    }
    const uint64_t end = signature_package_end(info.header.rom_header_size, info.header.rom_size);
    size_t which = 0;
    SignatureTrailer trailer{};
    const auto *rows = reinterpret_cast<const uint8_t(*)[SIGNING_PUBLIC_KEY_BYTES]>(keys.data());
    const SignatureStatus status = signature_check(image.data(), image.size(), end, rows, keys.size(), &which, &trailer);
    const std::string id = hex_text(trailer.key_id, SIGNATURE_KEY_ID_BYTES);
    switch (status) {
    case SignatureStatus::Good: {
        // As the device, which takes only partitions, flash or special,
        // whose headers and data the signature covers.
        std::vector<PartitionHeader> headers;
        std::vector<uint64_t> offsets;
        for (const PartitionInfo &p : info.partitions) {
            headers.push_back(p.header);
            offsets.push_back(p.header_offset);
        }
        const int outside = signature_outside_partition(headers.data(), offsets.data(),
                                                        static_cast<int>(headers.size()), end);
        if (outside >= 0) {
            std::cerr << path << ": partition " << info.partitions[static_cast<size_t>(outside)].index
                      << " lies outside the signed package (which ends at " << end << ")\n";
            return EXIT_UNSIGNED_PART;
        }
        if (say_good)
            std::cout << path << ": good, signed by the key " << id << " (" << pubkey_files[which] << ")\n";
        return 0;
    }
    case SignatureStatus::Missing:
        std::cerr << path << ": unsigned: no signature trailer after the package's last byte (offset " << end << ")\n";
        return EXIT_UNSIGNED;
    case SignatureStatus::Malformed:
    case SignatureStatus::Failed:
        std::cerr << path << ": " << signature_status_text(SignatureStatus::Malformed) << " (offset " << end << ")\n";
        return EXIT_TRAILER;
    case SignatureStatus::UnknownKey:
        std::cerr << path << ": signed by the key " << id << ", none of the keys given: " << ids << "\n";
        return EXIT_OTHER_KEY;
    case SignatureStatus::OutsidePackage:  // the device's pass only
    case SignatureStatus::Bad:
        std::cerr << path << ": the signature of the key " << id << " (" << pubkey_files[which] << ") does not hold\n";
        return EXIT_BAD_SIGNATURE;
    }
    return EXIT_BAD_SIGNATURE;
}

int cmd_verify(const std::string &path, const std::string &keys_file, const std::vector<std::string> &pubkey_files)
{
    Bytes image;
    RomKeys keys;
    PackageInfo info;
    int status = 0;
    if (!load_package(path, keys_file, false, &image, &keys, &info, &status))
        return status;
    const int rc = package_status(info);
    if (rc != 0) {
        // As the device, which judges the signature right after the ROM
        // checksum and the partitions only after it: a partition's failure
        // comes second to the signature's.
        if (!pubkey_files.empty() && rc != EXIT_KEYS && info.verdict.partition >= 0) {
            const int signature = verify_signature(path, image, info, pubkey_files, false);
            if (signature != 0)
                return signature;
        }
        report_failure(path, info);
        return rc;
    }
    if (!pubkey_files.empty())
        return verify_signature(path, image, info, pubkey_files);
    std::cout << path << ": good\n";
    return 0;
}

// Writes text to path, created exclusively with mode; an existing file is
// never replaced.
int write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        std::cerr << "rompack: " << path << ": " << std::strerror(errno)
                  << (errno == EEXIST ? " (an existing key is never replaced)" : "") << "\n";
        return EXIT_IO;
    }
    // The mode is exact whatever the umask.
    bool ok = fchmod(fd, mode) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok) {
        std::cerr << "rompack: " << path << ": cannot write: " << std::strerror(errno) << "\n";
        (void)unlink(path.c_str());
        return EXIT_IO;
    }
    return 0;
}

int cmd_keygen(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "rompack: " << dir << ": " << ec.message() << "\n";
        return EXIT_IO;
    }
    if (sodium_init() < 0) {
        std::cerr << "rompack: libsodium cannot start\n";
        return EXIT_IO;
    }
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    (void)crypto_sign_keypair(pk, sk);
    std::string secret = secret_key_text(sk);
    sodium_memzero(sk, sizeof(sk));
    const std::string secret_path = dir + "/signing.secret";
    const std::string public_path = dir + "/signing.pub";
    int rc = write_new_file(secret_path, secret, 0600);
    sodium_memzero(secret.data(), secret.size());
    if (rc == 0) {
        rc = write_new_file(public_path, public_key_text(pk), 0644);
        if (rc != 0)
            (void)unlink(secret_path.c_str());  // no secret without its public half
    }
    if (rc != 0)
        return rc;
    uint8_t id[SIGNATURE_KEY_ID_BYTES];
    (void)signature_key_id(pk, id);
    std::cout << public_path << ": public key, key id " << hex_text(id, sizeof(id)) << "\n"
              << secret_path << ": secret key (mode 0600)\n";
    return 0;
}

int cmd_sign(const std::string &path, const std::string &key_file, const std::string &output)
{
    Bytes secret;
    if (const int rc = load_signing_key(key_file, SIGNING_SECRET_KEY_BYTES, &secret); rc != 0)
        return rc;
    if (!secret_key_consistent(secret)) {
        sodium_memzero(secret.data(), secret.size());
        std::cerr << "rompack: " << key_file << ": not a secret key: its second half is not the public key of its seed\n";
        return EXIT_INVALID;
    }
    Bytes image;
    std::string error;
    if (!read_file(path, &image, &error)) {
        sodium_memzero(secret.data(), secret.size());
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    // Only the package's own bytes are signed: its end must lie in the file.
    const PackageInfo info = inspect_package(image, nullptr);
    const SignatureInfo before = inspect_signature(image, info);
    if (!before.known) {
        sodium_memzero(secret.data(), secret.size());
        const bool package = info.verdict.failure != Failure::NotAPackage;
        std::cerr << path << ": " << (package ? "the package is cut short: its end is not in the file"
                                              : "not a ROM package") << "\n";
        return failure_status(package ? Failure::CutShort : Failure::NotAPackage);
    }
    const size_t end = static_cast<size_t>(before.package_end);
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const int rc = signature_create(image.data(), end, secret.data(), trailer);
    sodium_memzero(secret.data(), secret.size());
    if (rc != 0) {
        std::cerr << "rompack: libsodium cannot sign\n";
        return EXIT_IO;
    }
    // An older trailer, and whatever else followed the package, is replaced.
    image.resize(end);
    image.insert(image.end(), trailer, trailer + sizeof(trailer));
    const std::string target = output.empty() ? path : output;
    if (!write_file(target, image.data(), image.size(), &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    (target == "-" ? std::cerr : std::cout)
        << (target == "-" ? "standard output" : target) << ": signed by the key "
        << hex_text(trailer + 8, SIGNATURE_KEY_ID_BYTES)
        << (before.trailer == SignatureStatus::Good
                ? " (replaced the signature of the key " + hex_text(before.fields.key_id, SIGNATURE_KEY_ID_BYTES) + ")"
                : std::string())
        << "\n";
    return 0;
}

std::string type_text(uint32_t type)
{
    switch (type) {
    case PARTITION_TYPE_FLASH:
        return "\"flash\"";
    case PARTITION_TYPE_UPGRADER_TOOL:
        return "\"upgrader_tool\"";
    case PARTITION_TYPE_CONFIG_MODIFY:
        return "\"config_modify\"";
    default:
        return std::to_string(type);
    }
}

std::string version_toml(const uint32_t *v)
{
    char b[VERSION_TEXT_SIZE];
    return std::string("\"") + (version_to_text(v, b, sizeof(b)) == 0 ? b : "") + "\"";
}

// A manifest that builds the package again from the extracted files.
std::string extracted_manifest(const PackageInfo &info, const std::vector<std::string> &files,
                               const std::string &package)
{
    const RomHeader &h = info.header;
    std::ostringstream m;
    m << "# Written by rompack extract from " << package << ".\n"
      << "[rom]\n"
      << "rom_type = " << h.rom_type << "\n"
      << "process_type = " << h.process_type << "\n"
      << "device_id = " << h.device_id << "\n"
      << "oem_id = " << h.oem_id << "\n"
      << "rom_version = " << version_toml(h.rom_version) << "\n"
      << "mid_version = " << version_toml(h.mid_version) << "\n"
      << "sw_protect = " << h.sw_protect << "\n"
      << "compat_flags = " << h.compat_flags << "\n"
      << "encrypt_type = " << h.encrypt_type << "\n"
      << "scramble_key = " << unsigned{h.scramble_key[0]} << "\n";
    for (size_t k = 0; k < info.partitions.size(); ++k) {
        const PartitionHeader &p = info.partitions[k].header;
        m << "\n[[partition]]\n"
          << "id = " << p.partition_id << "\n"
          << "type = " << type_text(p.partition_type) << "\n"
          << "process_type = " << p.process_type << "\n"
          << "data_type = " << p.partition_data_type << "\n"
          << "version = " << version_toml(p.partition_version) << "\n"
          << "file = \"" << files[k] << "\"\n";
    }
    return m.str();
}

int cmd_extract(const std::string &path, const std::string &dir, const std::string &keys_file)
{
    Bytes image;
    RomKeys keys;
    PackageInfo info;
    int status = 0;
    if (!load_package(path, keys_file, false, &image, &keys, &info, &status))
        return status;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "rompack: " << dir << ": " << ec.message() << "\n";
        return EXIT_IO;
    }
    const bool keys_ok = !info.keys.mismatch();
    bool encrypted = false;
    for (const PartitionInfo &p : info.partitions)
        encrypted = encrypted || p.head_encrypted;
    if (!keys_ok && encrypted)
        std::cerr << "rompack: " << path << ": encrypted heads are written as stored: the keys do not match\n";
    else if (encrypted && !info.keys.head_keys_confirmed())
        std::cerr << "rompack: warning: " << path << " carries no key check: the heads are decrypted with the keys "
                  << info.keys.fingerprint << " (" << info.keys.source << "), which nothing in it can confirm\n";

    std::vector<std::string> files;
    bool complete = true;
    for (const PartitionInfo &p : info.partitions) {
        char name[64];
        snprintf(name, sizeof(name), "partition_%02zu_id%u.bin", p.index, p.header.partition_id);
        files.emplace_back(name);
        if (!p.checksum_computed) {
            std::cerr << "rompack: partition " << p.index << ": data outside the file, not extracted\n";
            complete = false;
            continue;
        }
        // In 64 bits: offset + size must not wrap (the range lies in the file).
        const uint64_t begin = p.header.partition_offset;
        const uint64_t end = begin + p.header.partition_size;
        Bytes data(image.begin() + static_cast<std::ptrdiff_t>(begin),
                   image.begin() + static_cast<std::ptrdiff_t>(end));
        if (p.head_encrypted && keys_ok) {
            AesContext ctx;
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(keys.partition_head_key),
                                keys.partition_head_iv);
            aes128_cbc_decrypt(&ctx, data.data(), PARTITION_HEAD_SIZE);
        }
        std::string error;
        if (!write_file(dir + "/" + name, data.data(), data.size(), &error)) {
            std::cerr << "rompack: " << error << "\n";
            return EXIT_IO;
        }
        std::cout << dir << "/" << name << ": " << data.size() << " bytes\n";
    }
    if (complete && keys_ok && info.header_readable && info.unreadable.empty() &&
        info.partitions.size() == info.header.partition_num) {
        const std::string manifest = extracted_manifest(info, files, path);
        std::string error;
        if (!write_file(dir + "/manifest.toml", reinterpret_cast<const uint8_t *>(manifest.data()),
                        manifest.size(), &error)) {
            std::cerr << "rompack: " << error << "\n";
            return EXIT_IO;
        }
        std::cout << dir << "/manifest.toml\n";
    }
    const int rc = package_status(info);
    if (rc != 0)
        report_failure(path, info);
    return rc;
}

// The version, and the fingerprint of the keys built in, so that a build
// with the public development keys is told from a product build at a glance.
std::string version_text()
{
    return std::string("rompack " UPGRADER_TOOLS_VERSION "\nbuilt-in keys: fingerprint ") +
           key_fingerprint(rom_built_in_keys()) +
           (ROMPACK_DEVELOPMENT_KEYS ? " (the public development keys, keys/dev.keys: not for products)"
                                     : " (product keys)");
}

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

int main(int argc, char **argv)
{
    CLI::App app{"rompack: build, show, verify and unpack ROM packages", "rompack"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every subcommand");
    app.set_version_flag("--version", version_text);
    app.footer(tools::exit_status_text(kExitStatuses, ""));

    std::string manifest, output, keys_file, package, dir, secret_file;
    std::vector<std::string> pubkey_files;
    bool json = false, no_keys = false;
    const std::string keys_help = "Key file (default: the keys this rompack was built with)";
    const std::string package_help = "Package file (- for standard input)";

    CLI::App *build = app.add_subcommand("build", "Build a package from a TOML manifest");
    build->add_option("-o,--output", output, "Package file to write (- for standard output)")
        ->type_name("FILE")
        ->required();
    build->add_option("MANIFEST", manifest, "TOML manifest")->type_name("FILE")->required();
    build->add_option("--keys", keys_file, keys_help)->type_name("FILE");

    CLI::App *info = app.add_subcommand("info", "Show every header field, the checksums and a verdict");
    info->add_option("PACKAGE", package, package_help)->type_name("FILE")->required();
    info->add_flag("--json", json, "Print JSON for scripts");
    CLI::Option *info_keys = info->add_option("--keys", keys_file, keys_help)->type_name("FILE");
    info->add_flag("--no-keys", no_keys, "Do not descramble: show only the plain fields")->excludes(info_keys);

    CLI::App *verify = app.add_subcommand("verify", "Check the structure and the checksums");
    verify->add_option("PACKAGE", package, package_help)->type_name("FILE")->required();
    verify->add_option("--keys", keys_file, keys_help)->type_name("FILE");
    verify->add_option("--pubkey", pubkey_files,
                       "Also check the signature against this public key file (repeatable: any of them)")
        ->type_name("FILE");

    CLI::App *extract = app.add_subcommand("extract", "Write each partition's data (heads decrypted) and a manifest");
    extract->add_option("PACKAGE", package, package_help)->type_name("FILE")->required();
    extract->add_option("DIR", dir, "Output folder (created when missing)")->type_name("DIR")->required();
    extract->add_option("--keys", keys_file, keys_help)->type_name("FILE");
    CLI::App *keygen = app.add_subcommand("keygen", "Make a signing key pair: DIR/signing.secret (0600) and DIR/signing.pub");
    keygen->add_option("-o,--output,--out", dir, "Folder for the two key files (created when missing)")
        ->type_name("DIR")
        ->required();

    CLI::App *sign = app.add_subcommand("sign", "Sign a package (replacing any signature it has)");
    sign->add_option("--key", secret_file, "Secret key file (from rompack keygen)")->type_name("FILE")->required();
    sign->add_option("PACKAGE", package, package_help)->type_name("FILE")->required();
    sign->add_option("-o,--output", output, "Write the signed package here (- for standard output; default: in place)")
        ->type_name("FILE");
    for (CLI::App *sub : {build, info, verify, extract, keygen, sign})
        sub->footer(tools::exit_status_text(kExitStatuses, sub->get_name()));

    const int parsed = tools::parse_command_line(app, argc, argv, EXIT_USAGE);
    if (parsed >= 0)
        return parsed;
    if (build->parsed())
        return cmd_build(manifest, output, keys_file);
    if (info->parsed())
        return cmd_info(package, json, keys_file, no_keys);
    if (verify->parsed())
        return cmd_verify(package, keys_file, pubkey_files);
    if (keygen->parsed())
        return cmd_keygen(dir);
    if (sign->parsed()) {
        if (package == "-" && output.empty()) {
            std::cerr << "rompack: sign: a package read from standard input needs -o FILE\n";
            return EXIT_USAGE;
        }
        return cmd_sign(package, secret_file, output);
    }
    return cmd_extract(package, dir, keys_file);
}
