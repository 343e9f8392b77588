// rompack build: a package from a TOML manifest, written with the keys (--keys
// or the built-in ones).
#include "cmd_build.h"

#include <iostream>
#include <memory>

#include "fingerprint.h"
#include "manifest.h"
#include "rompack/rom_writer.h"

namespace {

// Builds the package in memory and writes it as the last step, so a failure in the keys, the
// manifest, the output check or the build leaves the output untouched. A ManifestFileError ends in
// EXIT_IO and a ManifestError in EXIT_INVALID.
int cmd_build(const std::string &manifest, const std::string &output, const std::string &keys_file)
{
    RomKeys keys;
    if (const int rc = load_keys(keys_file, &keys); rc != 0)
        return rc;
    RomPackageSpec spec;
    std::vector<std::string> data_files;
    try {
        spec = load_manifest(manifest, &data_files);
    } catch (const ManifestFileError &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return EXIT_IO;
    } catch (const ManifestError &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return EXIT_INVALID;
    }
    // The output is compared with what this run reads, so that a mistyped -o cannot replace a
    // source of the package. Without --keys the key file's entry has an empty path.
    std::vector<NamedInput> inputs = {{manifest, "the manifest"}, {keys_file, "the key file of --keys"}};
    for (const std::string &f : data_files)
        inputs.push_back({f, "a data file of the manifest"});
    std::string error;
    if (!output_allowed(output, inputs, &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    // rom_header_size is 128: scramble_key lies wholly in the header.
    put_key_check(keys, spec.scramble_key);
    // put_key_check has to come before rom_build, which takes the scramble_key from spec.
    Bytes image;
    if (rom_build(spec, keys, &image) != 0) {
        std::cerr << "rompack: " << manifest << ": the package would not fit 32-bit offsets (4 GiB)\n";
        return EXIT_INVALID;
    }
    if (!write_file(output, image.data(), image.size(), &error)) {
        std::cerr << "rompack: " << error << "\n";
        return EXIT_IO;
    }
    // With the package on standard output the summary goes to standard error.
    (output == "-" ? std::cerr : std::cout)
        << (output == "-" ? "standard output" : output) << ": " << image.size() << " bytes, "
        << spec.partitions.size() << (spec.partitions.size() == 1 ? " partition\n" : " partitions\n");
    return 0;
}

}  // namespace

Subcommand add_build(CLI::App &app)
{
    struct Options {
        std::string manifest, output, keys_file;
    };
    // The options bind to references into this struct and are filled when app parses, after
    // add_build has returned. The lambda's copy of the shared_ptr keeps the struct alive until
    // then and reads the values only when it runs.
    const auto o = std::make_shared<Options>();
    CLI::App *build = app.add_subcommand("build", "Build a package from a TOML manifest");
    build->add_option("-o,--output", o->output, "Package file to write (- for standard output)")
        ->type_name("FILE")
        ->required();
    build->add_option("MANIFEST", o->manifest, "TOML manifest")->type_name("FILE")->required();
    build->add_option("--keys", o->keys_file, keys_help)->type_name("FILE");
    return {build, [o] { return cmd_build(o->manifest, o->output, o->keys_file); }};
}
