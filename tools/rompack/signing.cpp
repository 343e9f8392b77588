/*
 * Converts Ed25519 signing keys to and from commented hex text, and reports what follows a
 * package's last byte. The key text builders put '#' lines before a hex_text line, which is the
 * form parse_signing_key skips through and decodes. For packages, inspect_signature fills one
 * SignatureInfo from the image and its already parsed header, and signature_json and
 * signature_text both render that result. No step here checks a signature against a key: a Good
 * trailer means well formed, not verified.
 */
#include "signing.h"

#include <sodium.h>

#include <cstring>
#include <sstream>

namespace {

// Stripping '\r' lets key files with CRLF line ends parse, since getline removes only the '\n'.
std::string trim(const std::string &s)
{
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// Returns -1 for a non-digit; parse_signing_key tests every character first, so -1 never reaches
// its shift.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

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

// On failure *key is left untouched; on success *error is.
bool parse_signing_key(const std::string &text, const std::string &path, size_t bytes,
                       std::vector<uint8_t> *key, std::string *error)
{
    std::istringstream in(text);
    std::string raw;
    std::string hex;
    int line = 0;
    int at = 0;
    while (std::getline(in, raw)) {
        ++line;
        const std::string entry = trim(raw);
        if (entry.empty() || entry[0] == '#' || entry[0] == ';')
            continue;
        if (!hex.empty()) {
            *error = path + ":" + std::to_string(line) + ": a second key line (a key file holds one key)";
            return false;
        }
        hex = entry;
        // Kept apart from line, which runs on to the end of the text before the key is checked.
        at = line;
    }
    if (hex.empty()) {
        *error = path + ": no key line";
        return false;
    }
    bool ok = hex.size() == 2 * bytes;
    for (char c : hex)
        ok = ok && hex_digit(c) >= 0;
    if (!ok) {
        *error = path + ":" + std::to_string(at) + ": the key must be " + std::to_string(2 * bytes) +
                 " hex digits (" + (bytes == SIGNING_PUBLIC_KEY_BYTES ? "a public" : "a secret") + " key)";
        return false;
    }
    key->resize(bytes);
    // High digit first: "a7" gives 10 << 4 | 7 = 167.
    for (size_t i = 0; i < bytes; ++i)
        (*key)[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    return true;
}

// Returns true when the key matches its own seed: the pair is rebuilt from the first 32 bytes and
// all 64 are compared, so a damaged public half shows up.
bool secret_key_consistent(const std::vector<uint8_t> &secret)
{
    if (secret.size() != SIGNING_SECRET_KEY_BYTES || sodium_init() < 0)
        return false;
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    (void)crypto_sign_seed_keypair(pk, sk, secret.data());
    const bool same = memcmp(sk, secret.data(), sizeof(sk)) == 0;
    // A plain memset on a buffer about to go out of scope could be optimised away.
    sodium_memzero(sk, sizeof(sk));
    return same;
}

std::string public_key_text(const uint8_t *public_key)
{
    return "# Ed25519 package signing public key, written by rompack keygen.\n"
           "# It goes into the device's key file as package_signing_public_key.\n" +
           hex_text(public_key, SIGNING_PUBLIC_KEY_BYTES) + "\n";
}

std::string secret_key_text(const uint8_t *secret_key)
{
    return "# Ed25519 package signing secret key, written by rompack keygen.\n"
           "# Keep it secret: whoever holds it signs packages the devices accept.\n" +
           hex_text(secret_key, SIGNING_SECRET_KEY_BYTES) + "\n";
}

SignatureInfo inspect_signature(const std::vector<uint8_t> &image, const PackageInfo &info)
{
    SignatureInfo s;
    if (!info.header_readable)
        return s;
    s.package_end = signature_package_end(info.header.rom_header_size, info.header.rom_size);
    // A truncated package leaves known false although package_end is already set, so test known
    // before using the other fields.
    if (s.package_end > image.size())
        return s;
    s.known = true;
    s.trailer = signature_trailer_read(image.data(), image.size(), s.package_end, &s.fields);
    // Only a Good trailer counts as used; the bytes of a malformed one are reported in
    // bytes_after. With package_end 800, no trailer and a 1000-byte image, bytes_after is 200.
    const uint64_t used = s.package_end + (s.trailer == SignatureStatus::Good ? SIGNATURE_TRAILER_BYTES : 0);
    s.bytes_after = image.size() > used ? image.size() - used : 0;
    return s;
}

nlohmann::ordered_json signature_json(const SignatureInfo &s)
{
    using json = nlohmann::ordered_json;
    json j;
    if (!s.known) {
        j["trailer"] = nullptr;
        return j;
    }
    j["trailer"] = s.trailer == SignatureStatus::Good        ? "present"
                   : s.trailer == SignatureStatus::Malformed ? "malformed"
                                                             : "none";
    j["offset"] = s.package_end;
    // fields is valid only for a Good trailer; otherwise the keys stay in the object with null
    // values.
    j["format_version"] = s.trailer == SignatureStatus::Good ? json(s.fields.format_version) : json(nullptr);
    j["key_id"] = s.trailer == SignatureStatus::Good ? json(hex_text(s.fields.key_id, SIGNATURE_KEY_ID_BYTES))
                                                     : json(nullptr);
    j["bytes_after"] = s.bytes_after;
    return j;
}

std::string signature_text(const SignatureInfo &s)
{
    std::ostringstream o;
    o << "signature\n";
    // Pads names to 27 columns, so "key_id" gets 21 spaces; a longer name still gets one.
    auto row = [&](const std::string &name, const std::string &value) {
        o << "  " << name << std::string(name.size() < 27 ? 27 - name.size() : 1, ' ') << value << "\n";
    };
    if (!s.known) {
        row("trailer", "(unknown: the package end is not in the file)");
        return o.str();
    }
    if (s.trailer == SignatureStatus::Good) {
        row("trailer", std::to_string(SIGNATURE_TRAILER_BYTES) + " bytes at offset " + std::to_string(s.package_end));
        row("format_version", std::to_string(s.fields.format_version));
        row("key_id", hex_text(s.fields.key_id, SIGNATURE_KEY_ID_BYTES));
    } else if (s.trailer == SignatureStatus::Malformed) {
        row("trailer", "malformed at offset " + std::to_string(s.package_end) + " (" +
                           signature_status_text(s.trailer) + ")");
    } else {
        row("trailer", "none (unsigned)");
    }
    if (s.bytes_after > 0)
        row("bytes after", std::to_string(s.bytes_after) + " (not signed)");
    return o.str();
}
