// Timing helpers shared by the benchmarks.
#pragma once

#include <time.h>

// Seconds on the monotonic clock.
inline double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The shortest of rounds runs of f, in seconds: the machine's other work
// only ever slows a round down.
template <typename F>
double best_of(int rounds, F f)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = now();
        f();
        const double t = now() - t0;
        if (t < best)
            best = t;
    }
    return best;
}
