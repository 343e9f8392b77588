/*
 * Compares a package's signature trailer with what the simulated device demands. The program's
 * name decides whether checking applies, signature_member puts what it finds into a JSON object,
 * and result_with_signature reads that object back to correct a result computed without
 * signatures. The two therefore share the member names "checked" and "status" and the word "good",
 * so a change to one of these has to reach both.
 */
#include "device_signature.h"

#include <vector>

#include "rompack/result_codes.h"
#include "rompack/rom_signature.h"

// The public development signing key (keys/dev-signing.pub) as the build
// generates it for the device programs that require it.
#include DEVSIM_DEV_SIGNING_KEYS_HEADER

namespace devsim {

using json = nlohmann::ordered_json;

namespace {

// High nibble first, so the byte 0x1a gives "1a" and the text has two digits per byte.
std::string hex_text(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// These words are the report's vocabulary; result_with_signature compares against "good".
const char *status_name(SignatureStatus s)
{
    switch (s) {
    case SignatureStatus::Good:
        return "good";
    case SignatureStatus::Missing:
        return "missing";
    case SignatureStatus::Malformed:
        return "malformed";
    case SignatureStatus::UnknownKey:
        return "unknown_key";
    case SignatureStatus::Bad:
        return "bad";
    case SignatureStatus::OutsidePackage:
        return "outside";
    case SignatureStatus::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

}  // namespace

// Compares the whole last path component: "/app/bin/upgrader_signed" matches, while
// "upgrader_signed.bak" and "" do not.
bool requires_signature(const std::string &program)
{
    const size_t slash = program.rfind('/');
    return program.substr(slash == std::string::npos ? 0 : slash + 1) == "upgrader_signed";
}

json signature_member(const uint8_t *image, size_t size, const PackageInfo &info, bool required)
{
    // Every member is set before the early returns, so each report has the same keys in the same
    // order, null where nothing was found.
    json j;
    j["trailer"] = nullptr;
    j["key_id"] = nullptr;
    j["checked"] = required;
    j["status"] = nullptr;
    j["key"] = nullptr;
    if (!info.header_readable)
        return j;
    // The trailer is looked for where the package ends, which only a readable header can tell.
    const uint64_t end = signature_package_end(info.header.rom_header_size, info.header.rom_size);
    SignatureTrailer trailer{};
    const SignatureStatus form = signature_trailer_read(image, size, end, &trailer);
    if (form == SignatureStatus::Failed)
        return j;
    j["trailer"] = form == SignatureStatus::Good ? "present" : form == SignatureStatus::Malformed ? "malformed" : "none";
    if (form == SignatureStatus::Good)
        j["key_id"] = hex_text(trailer.key_id, SIGNATURE_KEY_ID_BYTES);
    // Without a check the trailer is still described, but status and key stay null.
    if (!required)
        return j;
    size_t which = 0;
    SignatureStatus status = signature_check(image, size, end, PACKAGE_SIGNING_PUBLIC_KEYS,
                                             PACKAGE_SIGNING_KEY_COUNT, &which, nullptr);
    // A signature that holds can still be downgraded here: a non-negative answer means some
    // partition is not covered by the signed bytes. headers and offsets are parallel, one entry
    // per partition in the same order.
    if (status == SignatureStatus::Good) {
        std::vector<PartitionHeader> headers;
        std::vector<uint64_t> offsets;
        for (const PartitionInfo &p : info.partitions) {
            headers.push_back(p.header);
            offsets.push_back(p.header_offset);
        }
        if (signature_outside_partition(headers.data(), offsets.data(), static_cast<int>(headers.size()),
                                        end) >= 0)
            status = SignatureStatus::OutsidePackage;
    }
    j["status"] = status_name(status);
    if (status == SignatureStatus::Good)
        j["key"] = "the development signing key";
    return j;
}

int result_with_signature(int result, const json &signature)
{
    if (!signature.value("checked", false))
        return result;
    // With status "bad", a ROM checksum error is returned as it is, but an OEM version error or a
    // success becomes the signature error.
    switch (result) {
    case UPD_MSG_ARG_ADDR_ERR:
    case UPD_MSG_ROM_HEADER_RROM_ERR:
    case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
    case UPD_MSG_PART_NUM_ERR:
    case UPD_MSG_ROM_CHECKSUM_ERR:
        return result;
    default:
        return signature.value("status", json()) == "good" ? result : UPD_MSG_PACKAGE_SIGNATURE_ERR;
    }
}

}  // namespace devsim
