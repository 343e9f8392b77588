/*
 * Checks the AES-128 block, CBC and counter-mode routines against published vectors, and
 * decrypt_partition_head against ciphertext made by the openssl command. The routines work in
 * place, so a test copies a vector into a buffer, runs the call on it and compares the result. The
 * mode calls keep their chaining state in the context's iv, which iv_of copies out to show what
 * one call leaves for the next. The openssl test needs a writable /tmp and a shell that finds
 * openssl.
 */
#include "aes/aes128.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "keys/rom_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte and drops an odd last digit: "abc" gives the single byte 0xab. A pair
// without hex digits, such as "zz", makes stoul throw.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    std::string out;
    // Two digits and the terminating NUL.
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02x", v);
        out += b;
    }
    return out;
}

// NIST SP 800-38A, appendix F: key and the four plaintext blocks.
const Bytes kSp800Key = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kSp800Plain = hex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbcIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcCipher = hex(  // F.2.1 / F.2.2
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");
const Bytes kCtrCounter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kCtrCipher = hex(  // F.5.1 / F.5.2
    "874d6191b620e3261bef6864990db6ce"
    "9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab"
    "1e031dda2fbe03d1792170a0f3009cee");

// Each call returns a fresh context, so chaining state from one run cannot reach the next.
AesContext context(const Bytes &key, const Bytes &iv)
{
    AesContext ctx;
    aes128_init_with_iv(&ctx, key.data(), iv.data());
    return ctx;
}

Bytes iv_of(const AesContext &ctx)
{
    return Bytes(ctx.iv, ctx.iv + AES_BLOCK_SIZE);
}

TEST(Aes128, Fips197AppendixC1)
{
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    AesContext ctx;
    aes128_init(&ctx, key.data());
    // Round key 10 of the FIPS-197 key expansion example for this key.
    EXPECT_EQ(to_hex(Bytes(ctx.round_keys + 160, ctx.round_keys + 176)),
              "13111d7fe3944a17f307a78b4d2b30c5");
    Bytes block = plain;
    aes128_encrypt_block(&ctx, block.data());
    EXPECT_EQ(to_hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    aes128_decrypt_block(&ctx, block.data());
    EXPECT_EQ(block, plain);
}

struct ModeCase {
    const char *name;
    void (*op)(AesContext *, uint8_t *, size_t);
    const Bytes *iv;
    const Bytes *in;
    const Bytes *out;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Sp800Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Sp800Modes, WholeMessageAndTwoHalves)
{
    const ModeCase &c = GetParam();
    AesContext ctx = context(kSp800Key, *c.iv);
    Bytes buf = *c.in;
    c.op(&ctx, buf.data(), buf.size());
    EXPECT_EQ(to_hex(buf), to_hex(*c.out));

    // Two calls over the halves continue the same stream.
    AesContext split = context(kSp800Key, *c.iv);
    Bytes halves = *c.in;
    // 32 bytes are two whole blocks. The cut has to fall on a block boundary, because counter mode
    // discards unused keystream when a call ends.
    c.op(&split, halves.data(), 32);
    c.op(&split, halves.data() + 32, 32);
    EXPECT_EQ(halves, buf);
    EXPECT_EQ(iv_of(split), iv_of(ctx));
}

// The cases hold pointers to the vectors, not copies, so the vectors must outlive the tests.
// Counter mode lists the same function for both directions, since XOR with the same keystream
// undoes itself. The names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sp800Modes,
    ::testing::Values(ModeCase{"F21_CbcEncrypt", aes128_cbc_encrypt, &kCbcIv, &kSp800Plain, &kCbcCipher},
                      ModeCase{"F22_CbcDecrypt", aes128_cbc_decrypt, &kCbcIv, &kCbcCipher, &kSp800Plain},
                      ModeCase{"F51_CtrEncrypt", aes128_ctr_apply, &kCtrCounter, &kSp800Plain, &kCtrCipher},
                      ModeCase{"F52_CtrDecrypt", aes128_ctr_apply, &kCtrCounter, &kCtrCipher, &kSp800Plain}),
    [](const ::testing::TestParamInfo<ModeCase> &p) { return std::string(p.param.name); });

TEST(Aes128, CbcLeavesTheLastCiphertextBlockAsIv)
{
    AesContext enc = context(kSp800Key, kCbcIv);
    Bytes buf = kSp800Plain;
    aes128_cbc_encrypt(&enc, buf.data(), buf.size());
    EXPECT_EQ(iv_of(enc), Bytes(kCbcCipher.end() - 16, kCbcCipher.end()));

    // Decryption overwrites the ciphertext in buf, so the expected IV comes from the vector: the
    // last ciphertext block, as after encryption, and not the last plaintext block.
    AesContext dec = context(kSp800Key, kCbcIv);
    buf = kCbcCipher;
    aes128_cbc_decrypt(&dec, buf.data(), buf.size());
    EXPECT_EQ(iv_of(dec), Bytes(kCbcCipher.end() - 16, kCbcCipher.end()));
}

TEST(Aes128, LengthZeroChangesNothing)
{
    // The three functions share one signature, which lets the list deduce a single pointer type.
    for (auto op : {aes128_cbc_encrypt, aes128_cbc_decrypt, aes128_ctr_apply}) {
        AesContext ctx = context(kSp800Key, kCbcIv);
        Bytes buf = kSp800Plain;
        op(&ctx, buf.data(), 0);
        EXPECT_EQ(buf, kSp800Plain);
        EXPECT_EQ(iv_of(ctx), kCbcIv);
    }
}

TEST(Aes128, CtrCounterWrapsFromAllOnesToZero)
{
    const Bytes ones(16, 0xFF);
    AesContext ctx = context(kSp800Key, ones);
    // Zero input leaves the bare keystream in buf, so each block can be compared with the plain
    // encryption of its counter value.
    Bytes buf(32, 0);
    aes128_ctr_apply(&ctx, buf.data(), buf.size());

    AesContext ecb;
    aes128_init(&ecb, kSp800Key.data());
    // The two counter values in order: all ones, then all zeros after the carry has run through
    // all 16 bytes.
    Bytes first = ones, second(16, 0);
    aes128_encrypt_block(&ecb, first.data());
    aes128_encrypt_block(&ecb, second.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), first);
    EXPECT_EQ(Bytes(buf.begin() + 16, buf.end()), second);
    // Two blocks advance the counter twice, from ff..ff to 00..00 to 00..01. The counter is
    // big-endian, so the 1 is in the last byte.
    Bytes one(16, 0);
    one[15] = 1;
    EXPECT_EQ(iv_of(ctx), one);
}

TEST(Aes128, CtrDropsLeftoverKeystreamAtTheEndOfACall)
{
    // 20 bytes use two counter values; the next call starts with the third.
    AesContext ctx = context(kSp800Key, kCtrCounter);
    // One whole block and 4 bytes of the second; the other 12 keystream bytes of that block are
    // thrown away.
    Bytes a(kSp800Plain.begin(), kSp800Plain.begin() + 20);
    aes128_ctr_apply(&ctx, a.data(), a.size());
    // Offset 32 is where the third block starts, matching the counter value that the first call
    // left.
    Bytes b(kSp800Plain.begin() + 32, kSp800Plain.begin() + 48);
    aes128_ctr_apply(&ctx, b.data(), b.size());
    EXPECT_EQ(a, Bytes(kCtrCipher.begin(), kCtrCipher.begin() + 20));
    EXPECT_EQ(b, Bytes(kCtrCipher.begin() + 32, kCtrCipher.begin() + 48));
}

TEST(Aes128, SetIvReplacesOnlyTheIv)
{
    AesContext ctx = context(kSp800Key, kCbcIv);
    const Bytes keys(ctx.round_keys, ctx.round_keys + AES_ROUND_KEYS_SIZE);
    aes128_set_iv(&ctx, kCtrCounter.data());
    EXPECT_EQ(iv_of(ctx), kCtrCounter);
    EXPECT_EQ(Bytes(ctx.round_keys, ctx.round_keys + AES_ROUND_KEYS_SIZE), keys);
    // The reverse check: a new key must leave the IV alone. kCbcIv serves here merely as 16 bytes
    // that differ from the first key.
    aes128_init(&ctx, kCbcIv.data());
    EXPECT_EQ(iv_of(ctx), kCtrCounter);
}

TEST(DecryptPartitionHead, NullKeyOrBufferChangesNothing)
{
    // Both calls pass a non-zero length, so it is the null pointer that has to stop the work.
    Bytes buf = kSp800Plain;
    decrypt_partition_head(nullptr, buf.data(), buf.size());
    EXPECT_EQ(buf, kSp800Plain);
    decrypt_partition_head(PARTITION_HEAD_KEY, nullptr, 64);  // must not crash
    EXPECT_EQ(buf, kSp800Plain);
}

// A temporary directory, removed with its files.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/aes128_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        // An empty path records the failure; the test asserts on it and the destructor then
        // removes nothing.
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)system(("rm -rf '" + path_ + "'").c_str());  // best effort clean-up
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// openssl encrypts a 1024-byte head; decrypt_partition_head restores it and
// leaves the bytes after the head alone. The build's IV never appears on a
// command line: openssl runs with a zero IV over the head whose first block
// is XORed with PARTITION_HEAD_IV, which gives the same ciphertext.
TEST(DecryptPartitionHead, OpensslCbcHeadDecryptsToPlain)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A fixed seed gives the same plaintext in every run, so a failure can be repeated.
    std::mt19937 rng(1024);
    Bytes plain(PARTITION_HEAD_SIZE);
    for (auto &b : plain)
        b = static_cast<uint8_t>(rng());
    Bytes openssl_in = plain;
    // Only the first block meets the IV in CBC; each later block is chained to the ciphertext
    // before it, so the rest of the head stays as it is.
    for (int i = 0; i < AES_BLOCK_SIZE; ++i)
        openssl_in[i] ^= PARTITION_HEAD_IV[i];
    // The array also holds a terminating NUL; only its first 16 bytes are handed to openssl as the
    // key.
    const char test_key[] = "Test-Key-16chars";
    const std::string plain_file = dir.path() + "/head.bin", enc_file = dir.path() + "/head.enc";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(plain_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(openssl_in.data()), static_cast<std::streamsize>(openssl_in.size()));
    // Without -nopad, openssl would add a full padding block to the 1024 bytes and write 1040, and
    // the size check below would fail.
    const std::string cmd = "openssl enc -aes-128-cbc -nopad -K " +
                            to_hex(Bytes(test_key, test_key + 16)) +
                            " -iv 00000000000000000000000000000000 -in " + plain_file + " -out " + enc_file;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(enc_file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(buf.size(), plain.size());
    // Shows that the data really was encrypted, so the later match with plain has to come from the
    // decryption.
    ASSERT_NE(buf, plain);

    const Bytes tail = {0xA5, 0x5A, 0x00, 0xFF, 0x11, 0x22, 0x33, 0x44};
    buf.insert(buf.end(), tail.begin(), tail.end());
    // The call takes no IV, so the result matches only if the function applies PARTITION_HEAD_IV
    // itself. The length ends before the tail, whose 8 bytes would reveal a write past the head.
    decrypt_partition_head(test_key, buf.data(), PARTITION_HEAD_SIZE);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + PARTITION_HEAD_SIZE), plain);
    EXPECT_EQ(Bytes(buf.begin() + PARTITION_HEAD_SIZE, buf.end()), tail);
}

}  // namespace
