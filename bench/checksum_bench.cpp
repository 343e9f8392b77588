// XOR-32 checksum bandwidth against a plain 64-bit summing loop over the
// same 40 MiB buffer: the checksum must read at least 0.8 times as fast (take
// at most 1.25 times its time).
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "rompack/rom_format.h"

namespace
{

constexpr size_t kSize = 40u << 20;
constexpr int kRounds = 15;

// The reference: every 8 bytes loaded once and added.
__attribute__((noinline)) uint64_t sum64(const uint8_t *data, size_t len)
{
    uint64_t s = 0;
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t v;
        memcpy(&v, data + i, sizeof(v));
        s += v;
    }
    return s;
}

}  // namespace

int main()
{
    std::vector<uint8_t> buf(kSize);
    uint32_t x = 1;
    for (size_t i = 0; i < kSize; ++i) {
        x = x * 1103515245u + 12345u;
        buf[i] = static_cast<uint8_t>(x >> 24);
    }
    volatile uint64_t sink = 0;
    // Alternate the two so that neither gets a warmer cache or clock.
    double t_xor = 1e9, t_sum = 1e9;
    for (int k = 0; k < 2; ++k) {
        const double ts = best_of(kRounds, [&] { sink = sink + sum64(buf.data(), kSize); });
        const double tx = best_of(kRounds, [&] { sink = sink + xor32(buf.data(), kSize); });
        t_sum = ts < t_sum ? ts : t_sum;
        t_xor = tx < t_xor ? tx : t_xor;
    }
    const double mib = static_cast<double>(kSize) / (1 << 20);
    const double ratio = t_xor / t_sum;
    printf("checksum: xor32 %.0f MiB/s, 64-bit sum %.0f MiB/s over 40 MiB\n", mib / t_xor,
           mib / t_sum);
    printf("checksum: xor32 takes %.2f times the sum's time, %.2f times its bandwidth (bar: at "
           "most 1.25, at least 0.80) %s\n",
           ratio, 1 / ratio, ratio <= 1.25 ? "ok" : "ABOVE");
    return 0;
}
