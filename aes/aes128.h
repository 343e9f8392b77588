// AES-128 (FIPS-197, 128-bit keys, 10 rounds) with the ECB, CBC and CTR modes
// of NIST SP 800-38A, and the decryption of encrypted partition heads.
//
// Every operation works in place on the caller's buffer, allocates nothing
// and keeps no state of its own: all state is in the caller's AesContext and
// the tables are read-only, so the module is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int AES_BLOCK_SIZE = 16;
constexpr int AES_KEY_SIZE = 16;
constexpr int AES_ROUND_KEYS_SIZE = 176;  // 11 round keys of 16 bytes

// Number of bytes at the start of a partition that a package may store
// encrypted (64 blocks).
constexpr int PARTITION_HEAD_SIZE = 1024;

struct AesContext {
    uint8_t round_keys[AES_ROUND_KEYS_SIZE];  // FIPS-197 key schedule; round key 0 is the key
    uint8_t iv[AES_BLOCK_SIZE];               // CBC chaining value / CTR counter block
};

// Computes ctx->round_keys from the 16 key bytes; ctx->iv is left as it was.
void aes128_init(AesContext *ctx, const uint8_t *key);

// aes128_init, then copies the 16 iv bytes into ctx->iv.
void aes128_init_with_iv(AesContext *ctx, const uint8_t *key, const uint8_t *iv);

// Copies the 16 iv bytes into ctx->iv.
void aes128_set_iv(AesContext *ctx, const uint8_t *iv);

// The FIPS-197 Cipher / InvCipher applied to one 16-byte block in place (ECB).
void aes128_encrypt_block(const AesContext *ctx, uint8_t *block);
void aes128_decrypt_block(const AesContext *ctx, uint8_t *block);

// CBC encryption / decryption of length bytes in place; length is a multiple
// of 16 (a trailing partial block is left untouched). Afterwards ctx->iv holds
// the last ciphertext block, so consecutive calls continue one message.
// Length 0 changes neither the buffer nor ctx->iv.
void aes128_cbc_encrypt(AesContext *ctx, uint8_t *buffer, size_t length);
void aes128_cbc_decrypt(AesContext *ctx, uint8_t *buffer, size_t length);

// XORs length bytes (any length) with the CTR keystream: one block per counter
// value, the counter (ctx->iv) incremented as a 128-bit big-endian number
// after each block, wrapping from all 0xFF to all zero. Keystream bytes left
// over at the end of a call are dropped; the next call starts a fresh block.
void aes128_ctr_apply(AesContext *ctx, uint8_t *buffer, size_t length);

// CBC-decrypts the first length bytes of buffer in place with the 16-byte key
// (16 printable characters) and the build-time PARTITION_HEAD_IV; every call
// starts its chain afresh. A null key or buffer changes nothing. The caller
// guarantees that buffer holds length bytes, length a multiple of 16.
void decrypt_partition_head(const char *key, uint8_t *buffer, size_t length);
