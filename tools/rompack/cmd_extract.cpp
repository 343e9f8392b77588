// rompack extract: each partition's data (encrypted heads decrypted) and a
// manifest that builds the package again.
#include "cmd_extract.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "aes/aes128.h"
#include "package_status.h"

namespace {

// The value of a partition's type key in the manifest. The three named types bring their own
// quotes and become TOML strings; other values stay bare integers, so a type without a name is
// carried over too.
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

// A version as a quoted TOML string. If version_to_text fails, its buffer is not read and the
// result is an empty string in quotes.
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
    // unsigned{} makes the stream print the key byte as a number; as a byte it would come out as a
    // character. Only the first byte of scramble_key goes into the manifest.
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
    // files runs parallel to info.partitions: files[k] is the name that partition k was written
    // under. The names carry no folder, as the manifest is written next to them.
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

// Extracts as much as the package allows: a damaged one still gives the partitions that lie in the
// file, and its fault shows in the exit status at the end. The manifest is written only if nothing
// was left out, while a failed write stops the run and leaves the files written so far.
int cmd_extract(const std::string &path, const std::string &dir, const std::string &keys_file)
{
    Bytes image;
    RomKeys keys;
    PackageInfo info;
    int status = 0;
    // The false stands where cmd_info passes its --no-keys flag: the keys are needed here to
    // decrypt the heads.
    if (!load_package(path, keys_file, false, &image, &keys, &info, &status))
        return status;
    std::error_code ec;
    // A folder that already exists is no error. With ec given, a failure is reported below instead
    // of being thrown.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "rompack: " << dir << ": " << ec.message() << "\n";
        return EXIT_IO;
    }
    // A mismatch does not stop the extraction, but it turns off the decryption of heads and the
    // manifest: built from heads that are still encrypted, a package would differ from this one.
    const bool keys_ok = !info.keys.mismatch();
    bool encrypted = false;
    for (const PartitionInfo &p : info.partitions)
        encrypted = encrypted || p.head_encrypted;
    // Both messages matter only if some head is encrypted. The first tells that the heads stay as
    // stored, the second that they are decrypted with keys the package cannot confirm, so wrong
    // keys would give wrong bytes without an error.
    if (!keys_ok && encrypted)
        std::cerr << "rompack: " << path << ": encrypted heads are written as stored: the keys do not match\n";
    else if (encrypted && !info.keys.head_keys_confirmed())
        std::cerr << "rompack: warning: " << path << " carries no key check: the heads are decrypted with the keys "
                  << info.keys.fingerprint << " (" << info.keys.source << "), which nothing in it can confirm\n";

    const std::vector<NamedInput> inputs = {{path, "the package"}, {keys_file, "the key file of --keys"}};
    std::vector<std::string> files;
    bool complete = true;
    for (const PartitionInfo &p : info.partitions) {
        char name[64];
        // Index 3 with ID 12 gives partition_03_id12.bin. The index keeps the names apart when two
        // partitions share an ID. The longest name, with 20 digits of index and 10 of ID, takes 47
        // characters and fits.
        snprintf(name, sizeof(name), "partition_%02zu_id%u.bin", p.index, p.header.partition_id);
        // Added before the range check, so that a skipped partition also takes its place and files
        // stays in step with info.partitions.
        files.emplace_back(name);
        if (!p.checksum_computed) {
            std::cerr << "rompack: partition " << p.index << ": data outside the file, not extracted\n";
            complete = false;
            continue;
        }
        // In 64 bits: offset + size must not wrap (the range lies in the file).
        const uint64_t begin = p.header.partition_offset;
        // For example, offset 0xFFFFFF00 and size 0x200 end at 0x100000100; in 32 bits the end
        // would be 0x100, before the beginning.
        const uint64_t end = begin + p.header.partition_size;
        Bytes data(image.begin() + static_cast<std::ptrdiff_t>(begin),
                   image.begin() + static_cast<std::ptrdiff_t>(end));
        if (p.head_encrypted && keys_ok) {
            // CBC carries its state from block to block, so a new context for each partition
            // starts its head from the same IV. Only the first PARTITION_HEAD_SIZE bytes are
            // decrypted, in place in the copy; data must be at least that long whenever
            // head_encrypted is set.
            AesContext ctx;
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(keys.partition_head_key),
                                keys.partition_head_iv);
            aes128_cbc_decrypt(&ctx, data.data(), PARTITION_HEAD_SIZE);
        }
        std::string error;
        // The || keeps a refused name from being written: the package and the key file cannot be
        // replaced by a partition that happens to have their path.
        if (!output_allowed(dir + "/" + name, inputs, &error) ||
            !write_file(dir + "/" + name, data.data(), data.size(), &error)) {
            std::cerr << "rompack: " << error << "\n";
            return EXIT_IO;
        }
        std::cout << dir << "/" << name << ": " << data.size() << " bytes\n";
    }
    // The manifest must describe the whole package. If the header counts 4 partitions and only 3
    // were listed, building from it would give a different package, so none is written.
    if (complete && keys_ok && info.header_readable && info.unreadable.empty() &&
        info.partitions.size() == info.header.partition_num) {
        const std::string manifest = extracted_manifest(info, files, path);
        std::string error;
        if (!output_allowed(dir + "/manifest.toml", inputs, &error) ||
            !write_file(dir + "/manifest.toml", reinterpret_cast<const uint8_t *>(manifest.data()),
                        manifest.size(), &error)) {
            std::cerr << "rompack: " << error << "\n";
            return EXIT_IO;
        }
        std::cout << dir << "/manifest.toml\n";
    }
    // Taken last, so that the extracted files are already in place when the package itself is
    // reported as faulty.
    const int rc = package_status(info);
    if (rc != 0)
        report_failure(path, info);
    return rc;
}

}  // namespace

Subcommand add_extract(CLI::App &app)
{
    struct Options {
        std::string package, dir, keys_file;
    };
    // Shared with the lambda, because parsing fills the fields after this function has returned.
    const auto o = std::make_shared<Options>();
    CLI::App *extract = app.add_subcommand("extract", "Write each partition's data (heads decrypted) and a manifest");
    extract->add_option("PACKAGE", o->package, package_help)->type_name("FILE")->required();
    extract->add_option("DIR", o->dir, "Output folder (created when missing)")->type_name("DIR")->required();
    extract->add_option("--keys", o->keys_file, keys_help)->type_name("FILE");
    return {extract, [o] { return cmd_extract(o->package, o->dir, o->keys_file); }};
}
