// rompack info: every header field, the checksums, the signature and a verdict
// of a package, as text or JSON.
#include "cmd_info.h"

#include <iostream>
#include <memory>

#include "package_status.h"
#include "signing.h"

namespace {

// Prints what was found and returns 0 once the package is loaded, even if the verdict is bad:
// unlike cmd_extract it does not turn the verdict into an exit status. Scripts have to read the
// verdict from the output.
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
        // ordered_json keeps the order of insertion, so the signature follows the package's own
        // members.
        out["signature"] = signature_json(signature);
        std::cout << out.dump(2) << "\n";
    } else {
        // The verdict last, after the signature it may depend on.
        std::string text = package_text(info, path);
        // rfind takes the last match, so the same words earlier in the text, in the path for
        // instance, do not split it. Without a match the text is printed whole and verdict_line
        // stays empty.
        const size_t verdict = text.rfind("verdict: ");
        const std::string verdict_line = verdict == std::string::npos ? "" : text.substr(verdict);
        if (verdict != std::string::npos)
            text.resize(verdict);
        std::cout << text << signature_text(signature) << verdict_line;
    }
    return 0;
}

}  // namespace

Subcommand add_info(CLI::App &app)
{
    struct Options {
        std::string package, keys_file;
        bool json = false, no_keys = false;
    };
    const auto o = std::make_shared<Options>();
    CLI::App *info = app.add_subcommand("info", "Show every header field, the checksums and a verdict");
    info->add_option("PACKAGE", o->package, package_help)->type_name("FILE")->required();
    info->add_flag("--json", o->json, "Print JSON for scripts");
    CLI::Option *info_keys = info->add_option("--keys", o->keys_file, keys_help)->type_name("FILE");
    // The parser refuses --no-keys together with --keys, so cmd_info need not choose between them.
    info->add_flag("--no-keys", o->no_keys, "Do not descramble: show only the plain fields")->excludes(info_keys);
    return {info, [o] { return cmd_info(o->package, o->json, o->keys_file, o->no_keys); }};
}
