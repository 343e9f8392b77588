// The package signature as a simulated device sees it: what the package
// carries after its last byte, and whether the device program checks it.
// devsim's upgrader_signed (a device program named so) requires a good
// signature of the development signing key, as a device built with
// UPGRADER_REQUIRE_SIGNATURE requires one of its built-in keys; every other
// device program checks none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "inspect.h"

namespace devsim {

// Whether the device program at path (the description's or --upgrader's;
// "" for the build's upgrader) requires package signatures.
bool requires_signature(const std::string &program);

// The signature member of a report, for the size bytes at image:
//   trailer    "none", "present" or "malformed" (null: the package end is
//              not in the file)
//   key_id     the trailer's key id in hex, or null
//   checked    whether the device checks the signature (required)
//   status     what the check finds: "good", "missing", "malformed",
//              "unknown_key" (signed by another key), "bad" (it does not
//              hold), "outside" (a partition outside the signed bytes) or
//              "failed"; null when the device checks none
//   key        "the development signing key" when checked and good, else null
nlohmann::ordered_json signature_member(const uint8_t *image, size_t size, const PackageInfo &info,
                                        bool required);

// The verification's result on a device that requires signatures, given
// result, that of a device that checks none: the signature is checked right
// after the ROM checksum, so a result of the stages before it stands, and
// any other becomes UPD_MSG_PACKAGE_SIGNATURE_ERR when the signature is not
// good (signature: the member above).
int result_with_signature(int result, const nlohmann::ordered_json &signature);

}  // namespace devsim
