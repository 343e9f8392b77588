// Package signatures: the trailer, and what the check says about every
// change to a signed package.
#include "rompack/rom_signature.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using PublicKey = uint8_t[SIGNING_PUBLIC_KEY_BYTES];

struct KeyPair {
    uint8_t pk[SIGNING_PUBLIC_KEY_BYTES];
    uint8_t sk[SIGNING_SECRET_KEY_BYTES];
};

// Filling the whole seed with one byte makes the pair repeatable: the same seed_byte gives the
// same keys on each run. The failure check is EXPECT because ASSERT cannot be used in a function
// that returns a value.
KeyPair seeded_pair(uint8_t seed_byte)
{
    KeyPair k;
    uint8_t seed[crypto_sign_SEEDBYTES];
    memset(seed, seed_byte, sizeof(seed));
    EXPECT_EQ(crypto_sign_seed_keypair(k.pk, k.sk, seed), 0);
    return k;
}

RomPackageSpec package_spec()
{
    RomPackageSpec spec;
    spec.scramble_key[0] = 5;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.data.assign(150, 0x3C);
    spec.partitions.push_back(p);
    return spec;
}

class Signature : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        a_ = seeded_pair(1);
        b_ = seeded_pair(2);
        // The order matters to the tests: b's key is index 0 and a's is index 1, so a key_count of
        // 1 leaves only b's key in the search.
        memcpy(keys_[0], b_.pk, sizeof(b_.pk));
        memcpy(keys_[1], a_.pk, sizeof(a_.pk));
        ASSERT_EQ(rom_build(package_spec(), &package_), 0);
        // Taken before signing, so end_ is both the length of the bare package and the offset at
        // which the trailer begins in signed_.
        end_ = package_.size();
        signed_ = sign(package_, a_);
    }
    // Appends the trailer to a copy, so package_ stays unsigned and can be signed again with the
    // other key.
    Bytes sign(const Bytes &package, const KeyPair &k) const
    {
        uint8_t trailer[SIGNATURE_TRAILER_BYTES];
        EXPECT_EQ(signature_create(package.data(), package.size(), k.sk, trailer), 0);
        Bytes out = package;
        out.insert(out.end(), trailer, trailer + sizeof(trailer));
        return out;
    }
    SignatureStatus check(const Bytes &image, uint64_t end, size_t key_count = 2,
                          size_t *which = nullptr) const
    {
        // Neither key has index 99, so a check that reports success without setting the index
        // cannot pass for a match with key 0 or 1.
        size_t w = 99;
        const SignatureStatus s =
            signature_check(image.data(), image.size(), end, keys_, key_count, &w);
        if (which != nullptr)
            *which = w;
        return s;
    }

    KeyPair a_{}, b_{};
    PublicKey keys_[2]{};
    Bytes package_, signed_;
    size_t end_ = 0;
};

TEST_F(Signature, TrailerLayout)
{
    // The 80 bytes are 4 of magic, 4 of version, 8 of key id and 64 of signature.
    ASSERT_EQ(signed_.size(), end_ + 80);
    const uint8_t *t = signed_.data() + end_;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t), 4), "RSIG");
    EXPECT_EQ(le32_load(t + 4), 1u);
    uint8_t digest[crypto_hash_sha256_BYTES];
    ASSERT_EQ(crypto_hash_sha256(digest, a_.pk, sizeof(a_.pk)), 0);
    // The key id is the first 8 bytes of the SHA-256 of the public key.
    EXPECT_EQ(memcmp(t + 8, digest, 8), 0);
    // The signature is Ed25519ph over the package and the trailer's first 16 bytes.
    crypto_sign_state st;
    ASSERT_EQ(crypto_sign_init(&st), 0);
    ASSERT_EQ(crypto_sign_update(&st, signed_.data(), end_ + 16), 0);
    EXPECT_EQ(crypto_sign_final_verify(&st, const_cast<uint8_t *>(t + 16), a_.pk), 0);
    // The package end is where the ROM checksum range ends.
    RomHeader h;
    ASSERT_EQ(rom_header_read(package_.data(), package_.size(), &h), 0);
    EXPECT_EQ(signature_package_end(h.rom_header_size, h.rom_size), end_);
    // The sum is 8589934602, which needs 64 bits; in 32-bit arithmetic it would wrap to 10.
    EXPECT_EQ(signature_package_end(0xFFFFFFFF, 0xFFFFFFFF), 12 + 2 * uint64_t{0xFFFFFFFF});
}

TEST_F(Signature, GoodNamesTheKeyAndIgnoresWhatFollows)
{
    size_t which = 0;
    EXPECT_EQ(check(signed_, end_, 2, &which), SignatureStatus::Good);
    EXPECT_EQ(which, 1u);
    Bytes longer = signed_;
    longer.resize(longer.size() + 4096, 0xEE);  // the rest of a larger buffer
    EXPECT_EQ(check(longer, end_, 2, &which), SignatureStatus::Good);
    EXPECT_EQ(check(sign(package_, b_), end_, 2, &which), SignatureStatus::Good);
    EXPECT_EQ(which, 0u);
}

// Every byte of the signed range and of the trailer matters.
TEST_F(Signature, EveryFlippedByteIsRefused)
{
    for (size_t at = 0; at < signed_.size(); ++at) {
        Bytes b = signed_;
        b[at] ^= 0x40;
        // The expected status follows the order in which the trailer is judged: magic, version,
        // key id, then signature. A flip inside the package leaves the trailer readable, so only
        // the signature can show it.
        const SignatureStatus want = at < end_ ? SignatureStatus::Bad
                                     : at < end_ + 4 ? SignatureStatus::Missing      // magic
                                     : at < end_ + 8 ? SignatureStatus::Malformed    // version
                                     : at < end_ + 16 ? SignatureStatus::UnknownKey  // key id
                                                      : SignatureStatus::Bad;
        ASSERT_EQ(check(b, end_), want) << "byte " << at;
    }
}

TEST_F(Signature, EveryCutOfTheTrailerIsRefused)
{
    for (size_t len = end_; len < signed_.size(); ++len) {
        const Bytes b(signed_.begin(), signed_.begin() + static_cast<std::ptrdiff_t>(len));
        // With 0 to 3 trailer bytes the magic is incomplete, so no signature is seen. With 4 to 79
        // the magic is there but the rest is cut short.
        ASSERT_EQ(check(b, end_), len < end_ + 4 ? SignatureStatus::Missing : SignatureStatus::Malformed)
            << "length " << len;
    }
}

TEST_F(Signature, WrongPlaceKeysAndArguments)
{
    // An end that is off by four finds other bytes where the magic should be: the package's last
    // word, or the version word. An end beyond the buffer is an argument error instead, hence
    // Failed.
    EXPECT_EQ(check(signed_, end_ - 4), SignatureStatus::Missing);
    EXPECT_EQ(check(signed_, end_ + 4), SignatureStatus::Missing);
    EXPECT_EQ(check(signed_, signed_.size() + 1), SignatureStatus::Failed);
    EXPECT_EQ(check(signed_, end_, 1), SignatureStatus::UnknownKey);  // only b's key
    EXPECT_EQ(check(signed_, end_, 0), SignatureStatus::UnknownKey);
    size_t which = 0;
    EXPECT_EQ(signature_check(signed_.data(), signed_.size(), end_, nullptr, 1, &which),
              SignatureStatus::Failed);
    EXPECT_EQ(signature_check(signed_.data(), signed_.size(), end_, keys_, 2, nullptr),
              SignatureStatus::Failed);
    // A key whose id matches but whose signature is another key's.
    Bytes forged = sign(package_, b_);
    // The copied id makes the check pick a's key, so the result is Bad and not UnknownKey. The id
    // lies in the signed 16 bytes too, so b's signature no longer fits under b's key either.
    memcpy(forged.data() + end_ + 8, signed_.data() + end_ + 8, 8);  // a's key id
    EXPECT_EQ(check(forged, end_), SignatureStatus::Bad);
    uint8_t out[SIGNATURE_TRAILER_BYTES];
    EXPECT_EQ(signature_create(nullptr, 0, a_.sk, out), -1);
    EXPECT_EQ(signature_create(package_.data(), end_, nullptr, out), -1);
}

}  // namespace
