// Package signature check (Ed25519ph over a 40 MiB package, one pass) against
// the XOR-32 ROM checksum pass over the same package: the ratio of the two
// times, measured in one run; and the device's whole verification pass
// (rom_signature_pass: the package copied once through a private piece
// buffer, the signature, every XOR-32 and a Poly1305 tag of every block),
// held to at most 1.3 times the Ed25519ph check alone, and the same pass of a
// device that checks no signature against the XOR-32 pass. Run natively and,
// from the armhf build, under qemu-arm (make bench-signature).
#include <sodium.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "rompack/package_view.h"
#include "rompack/rom_format.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_structure.h"
#include "rompack/rom_writer.h"

namespace
{

constexpr size_t kDataSize = (40u << 20) - 4096;
constexpr int kRounds = 5;

}  // namespace

int main()
{
    if (sodium_init() < 0)
        return 1;
    RomPackageSpec spec;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.data.resize(kDataSize);
    uint32_t x = 1;
    for (uint8_t &b : p.data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    spec.partitions.push_back(std::move(p));
    std::vector<uint8_t> image;
    if (rom_build(spec, &image) != 0)
        return 1;
    const size_t end = image.size();
    uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    uint8_t pk[SIGNING_PUBLIC_KEY_BYTES];
    uint8_t sk[SIGNING_SECRET_KEY_BYTES];
    (void)crypto_sign_seed_keypair(pk, sk, seed);
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    if (signature_create(image.data(), end, sk, trailer) != 0)
        return 1;
    image.insert(image.end(), trailer, trailer + sizeof(trailer));
    const uint8_t(*keys)[SIGNING_PUBLIC_KEY_BYTES] = &pk;

    RomHeader h;
    if (rom_header_read(image.data(), image.size(), &h) != 0)
        return 1;
    static PackageView view;
    view.rom_header = h;
    package_view_copy_headers(&view, image.data(), image.size());
    volatile uint32_t sink = 0;
    bool good = true;
    double t_xor = 1e9, t_sig = 1e9, t_dev = 1e9, t_plain = 1e9;
    // Alternate the two so that neither gets a warmer cache or clock.
    for (int k = 0; k < 2; ++k) {
        const double tx = best_of(kRounds, [&] {
            uint32_t sum = 0;
            good = good && range_checksum_compute(image.data(), image.size(),
                                                  rom_first_partition_header(h), h.rom_size, &sum) == 0;
            sink = sink + sum;
        });
        const double ts = best_of(kRounds, [&] {
            size_t which = 1;
            good = good && signature_check(image.data(), image.size(), end, keys, 1, &which) ==
                               SignatureStatus::Good;
        });
        const double td = best_of(kRounds, [&] {
            good = good && rom_signature_pass(image.data(), image.size(), keys, 1, &view) ==
                               SignatureStatus::Good;
        });
        const double tp = best_of(kRounds, [&] {
            good = good && package_view_pass(&view, image.data(), image.size(), nullptr) == 0 &&
                   view.rom_sum == h.rom_checksum;
        });
        t_plain = tp < t_plain ? tp : t_plain;
        t_xor = tx < t_xor ? tx : t_xor;
        t_sig = ts < t_sig ? ts : t_sig;
        t_dev = td < t_dev ? td : t_dev;
    }
    if (!good) {
        printf("signature: a check failed\n");
        return 1;
    }
    const double mib = static_cast<double>(end) / (1 << 20);
    printf("signature: Ed25519ph check %.0f MiB/s, XOR-32 ROM checksum %.0f MiB/s over %.0f MiB\n",
           mib / t_sig, mib / t_xor, mib);
    printf("signature: check takes %.2f times the checksum pass (%.3f s against %.3f s)\n",
           t_sig / t_xor, t_sig, t_xor);
    const double ratio = t_dev / t_sig;
    printf("signature: the device's pass (copy, signature, checksums, block tags) takes %.2f times "
           "the Ed25519ph check alone (%.3f s; bar: at most 1.30) %s\n",
           ratio, t_dev, ratio <= 1.3 ? "ok" : "ABOVE");
    printf("signature: the pass of a device without signatures (copy, checksums, block tags) takes "
           "%.2f times the XOR-32 pass (%.3f s, %.0f MiB/s)\n",
           t_plain / t_xor, t_plain, mib / t_plain);
    return 0;
}
