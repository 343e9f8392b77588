// What rompack's info, verify, extract and sign share about a package.
#include "package_status.h"

#include <iostream>

#include "fingerprint.h"

namespace {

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

}  // namespace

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
