// clock_probe: many threads that pause at once and read the monotonic clock
// around each pause, for the simulated clock's tests.
//
//   clock_probe THREADS ROUNDS
//
// Each thread, ROUNDS times: reads the latest time any thread has seen, reads
// the clock (the new reading must not be earlier), publishes it, pauses a
// few hundred microseconds. Prints "backward N worst NS" (how many readings
// were earlier than one already seen, the largest step back) and exits 0
// when N is 0, 1 otherwise, 2 for bad arguments.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

std::atomic<int64_t> latest{0};
std::atomic<uint64_t> backward{0};
std::atomic<int64_t> worst{0};
int rounds = 0;

int64_t monotonic_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void *pauses(void *arg)
{
    const auto index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    for (int i = 0; i < rounds; ++i) {
        // A reading taken after another was published is never earlier.
        const int64_t seen = latest.load();
        const int64_t now = monotonic_ns();
        if (now < seen) {
            backward.fetch_add(1);
            int64_t w = worst.load();
            while (seen - now > w && !worst.compare_exchange_weak(w, seen - now)) {
            }
        }
        int64_t l = latest.load();
        while (now > l && !latest.compare_exchange_weak(l, now)) {
        }
        (void)usleep(200 + 50 * ((index + static_cast<unsigned>(i)) % 5));
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int threads = atoi(argv[1]);
    rounds = atoi(argv[2]);
    if (threads < 1 || threads > 64 || rounds < 1)
        return 2;
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        if (pthread_create(&ids[static_cast<size_t>(t)], nullptr, pauses,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(t))) != 0)
            return 2;
    for (pthread_t id : ids)
        (void)pthread_join(id, nullptr);
    printf("backward %llu worst %lld\n", static_cast<unsigned long long>(backward.load()),
           static_cast<long long>(worst.load()));
    return backward.load() == 0 ? 0 : 1;
}
