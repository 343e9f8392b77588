// rompack verify: the structure and the checksums of a package, and with
// --pubkey its signature, as the device checks them.
#include "cmd_verify.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>

#include "package_status.h"
#include "signing.h"

namespace {

// A device that requires signatures installs no release older than its
// own: with an installed version (not empty), the package's ROM version
// against it, as the device compares them. 0, or EXIT_OLDER after the
// reason on stderr.
int check_installed(const std::string &path, const PackageInfo &info, const std::string &installed)
{
    uint32_t words[VERSION_WORDS];
    if (installed.empty() || version_from_text(installed.c_str(), words) != 0 ||
        version_compare(info.header.rom_version, words) >= 0)
        return 0;
    char version[VERSION_TEXT_SIZE];
    (void)version_to_text(info.header.rom_version, version, sizeof(version));  // always fits
    std::cerr << path << ": UPD_MSG_ROM_VERSION_OLDER: rom_version " << version
              << " is older than the installed " << installed
              << ": a device that requires signatures refuses it\n";
    return EXIT_OLDER;
}

// The signature of a structurally good package against the public keys in
// pubkey_files, then its ROM version against installed (see
// check_installed): 0 after "PACKAGE: good, signed by ..." on stdout, else
// the status after the reason on stderr.
int verify_signature(const std::string &path, const Bytes &image, const PackageInfo &info,
                     const std::vector<std::string> &pubkey_files, const std::string &installed,
                     bool say_good = true)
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
        // As the device, which compares the versions before it walks the
        // partitions.
        if (const int older = check_installed(path, info, installed); older != 0)
            return older;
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

int cmd_verify(const std::string &path, const std::string &keys_file, const std::vector<std::string> &pubkey_files,
               const std::string &installed)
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
            const int signature = verify_signature(path, image, info, pubkey_files, installed, false);
            if (signature != 0)
                return signature;
        }
        report_failure(path, info);
        return rc;
    }
    if (!pubkey_files.empty())
        return verify_signature(path, image, info, pubkey_files, installed);
    // A signature that is there but not checked is said to be so: "good"
    // is the structure's and the checksums' verdict only.
    const SignatureInfo signature = inspect_signature(image, info);
    if (signature.known && signature.trailer == SignatureStatus::Good)
        std::cout << path << ": good (structure and checksums); signed by the key "
                  << hex_text(signature.fields.key_id, SIGNATURE_KEY_ID_BYTES)
                  << ", the signature not checked (give --pubkey FILE)\n";
    else
        std::cout << path << ": good\n";
    return 0;
}

}  // namespace

Subcommand add_verify(CLI::App &app)
{
    struct Options {
        std::string package, keys_file, installed;
        std::vector<std::string> pubkey_files;
    };
    const auto o = std::make_shared<Options>();
    CLI::App *verify = app.add_subcommand("verify", "Check the structure and the checksums");
    verify->add_option("PACKAGE", o->package, package_help)->type_name("FILE")->required();
    verify->add_option("--keys", o->keys_file, keys_help)->type_name("FILE");
    CLI::Option *pubkey =
        verify->add_option("--pubkey", o->pubkey_files,
                           "Also check the signature against this public key file (repeatable: any of them)")
            ->type_name("FILE");
    verify->add_option("--installed-version", o->installed,
                       "With --pubkey: the device's installed ROM version; a package older than it is "
                       "refused (status 35) as a device that requires signatures refuses it")
        ->type_name("A.B.C.D")
        ->needs(pubkey)
        ->check(CLI::Validator(
            [](const std::string &v) {
                uint32_t words[VERSION_WORDS];
                return version_from_text(v.c_str(), words) == 0
                           ? std::string()
                           : "a version of four numbers (1.10.0.20), not " + v;
            },
            "", "version"));
    return {verify, [o] { return cmd_verify(o->package, o->keys_file, o->pubkey_files, o->installed); }};
}
