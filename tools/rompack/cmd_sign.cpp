// rompack sign: a package signed with a secret key, replacing any signature it
// has, in place or written to -o.
#include "cmd_sign.h"

#include <sodium.h>

#include <iostream>
#include <memory>

#include "package_status.h"
#include "signing.h"

namespace {

// Signs the package's own bytes and writes them with a new trailer. The target is written only
// after all checks and the signing have succeeded. Once the secret key is loaded, each way out
// wipes it first, and a new return placed before the signing must do the same.
int cmd_sign(const std::string &path, const std::string &key_file, const std::string &output)
{
    if (path == "-" && output.empty()) {
        std::cerr << "rompack: sign: a package read from standard input needs -o FILE\n";
        return EXIT_USAGE;
    }
    // Signing in place replaces the package; nothing else that is read is
    // ever the output.
    std::string error;
    if (!output.empty() && !output_allowed(output, {{key_file, "the secret key of --key"}}, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    Bytes secret;
    if (const int rc = load_signing_key(key_file, SIGNING_SECRET_KEY_BYTES, &secret); rc != 0)
        return rc;
    // The key holds its seed followed by the public key. One whose halves disagree is turned away
    // before the package is even read.
    if (!secret_key_consistent(secret)) {
        // sodium_memzero is used because a compiler may drop a plain memset of memory that is not
        // read again.
        sodium_memzero(secret.data(), secret.size());
        std::cerr << "rompack: " << key_file << ": not a secret key: its second half is not the public key of its seed\n";
        return EXIT_INVALID;
    }
    Bytes image;
    if (!read_file(path, &image, &error)) {
        sodium_memzero(secret.data(), secret.size());
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    // Only the package's own bytes are signed: its end must lie in the file.
    const PackageInfo info = inspect_package(image, nullptr);
    const SignatureInfo before = inspect_signature(image, info);
    // Without a known end there is nothing definite to sign. The verdict tells apart a file that
    // is no package from a package that is cut short, and the exit status follows the same choice.
    if (!before.known) {
        sodium_memzero(secret.data(), secret.size());
        const bool package = info.verdict.failure != Failure::NotAPackage;
        std::cerr << path << ": " << (package ? "the package is cut short: its end is not in the file"
                                              : "not a ROM package") << "\n";
        return failure_status(package ? Failure::CutShort : Failure::NotAPackage);
    }
    const size_t end = static_cast<size_t>(before.package_end);
    // The trailer is made in its own buffer, so image stays unchanged while it is being signed.
    // The key ID begins at byte 8, where the summary below reads it.
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const int rc = signature_create(image.data(), end, secret.data(), trailer);
    // Wiped before rc is looked at, which covers both success and failure.
    sodium_memzero(secret.data(), secret.size());
    if (rc != 0) {
        std::cerr << "rompack: libsodium cannot sign\n";
        return EXIT_IO;
    }
    // An older trailer, and whatever else followed the package, is replaced.
    image.resize(end);
    image.insert(image.end(), trailer, trailer + sizeof(trailer));
    // "-" can come only from -o here, since a package from standard input without -o was refused
    // at the start. The summary then goes to standard error, apart from the package's bytes.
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

}  // namespace

Subcommand add_sign(CLI::App &app)
{
    struct Options {
        std::string package, secret_file, output;
    };
    // The lambda holds its own reference, so the parsed values outlive this function.
    const auto o = std::make_shared<Options>();
    CLI::App *sign = app.add_subcommand("sign", "Sign a package (replacing any signature it has)");
    sign->add_option("--key", o->secret_file, "Secret key file (from rompack keygen)")->type_name("FILE")->required();
    sign->add_option("PACKAGE", o->package, package_help)->type_name("FILE")->required();
    sign->add_option("-o,--output", o->output, "Write the signed package here (- for standard output; default: in place)")
        ->type_name("FILE");
    return {sign, [o] { return cmd_sign(o->package, o->secret_file, o->output); }};
}
