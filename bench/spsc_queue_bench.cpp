// Ring throughput and round-trip latency between two pinned processors, against Boost's
// lock-free single-producer single-consumer queue of the same capacity, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/spsc_queue.h"
#include "bench_ratio.h"
#include "tick/packets.h"

namespace {

// The producer or echo thread runs on one processor and the timed loop on another, so every
// element crosses between the two cores.
constexpr int kProducerCpu = 2;
constexpr int kConsumerCpu = 3;

template <typename T>
struct Ours {
    SPSCQueue<T, 1024> ring;
    bool push(const T& x) { return ring.try_push(x); }
    bool pop(T& x) { return ring.try_pop(x); }
};

template <typename T>
struct Boost {
    boost::lockfree::spsc_queue<T, boost::lockfree::capacity<1024>> ring;
    bool push(const T& x) { return ring.push(x); }
    bool pop(T& x) { return ring.pop(x); }
};

// For a plain counter the element is i itself; for a packet, the first word carries i and the
// length is fixed at 24.
template <typename T>
T element(std::uint64_t i) {
    T x{};
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        x = i;
    } else {
        x.words[0] = static_cast<std::int64_t>(i);
        x.length = 24;
    }
    return x;
}

// Reads back the counter that element() stored, so the consumer can check the order of arrival.
template <typename T>
std::uint64_t key(const T& x) {
    if constexpr (std::is_same_v<T, std::uint64_t>)
        return x;
    else
        return static_cast<std::uint64_t>(x.words[0]);
}

// Each throughput iteration pops 65,536 elements.
constexpr std::uint64_t kBatch = 1 << 16;

// One iteration is kBatch elements popped; a producer on its own processor keeps the ring fed.
template <template <typename> class Ring, typename T>
void throughput(benchmark::State& state) {
    auto q = std::make_unique<Ring<T>>();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        pinToCpu(kProducerCpu);
        // i advances only when push succeeds, so a full ring makes the producer retry the same
        // element, and the consumer should see 0, 1, 2 and so on with no gaps.
        for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed);)
            if (q->push(element<T>(i))) ++i;
    });
    pinToCpu(kConsumerCpu);
    T x{};
    std::uint64_t expected = 0;
    std::uint64_t wrong = 0;
    for (auto _ : state) {
        for (std::uint64_t n = 0; n < kBatch;) {
            // On an empty ring the loop spins without counting, so every iteration pops exactly
            // kBatch elements.
            if (!q->pop(x)) continue;
            // expected advances on every pop, so a single lost element makes every later one count
            // as wrong. The check stays one compare inside the timed loop, and the error is
            // reported after the run.
            wrong += key(x) != expected++;
            ++n;
        }
        benchmark::DoNotOptimize(x);
    }
    // stop is set only after timing ends; anything the producer left in the ring is dropped along
    // with q.
    stop = true;
    producer.join();
    if (wrong != 0) state.SkipWithError("out of order");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// One iteration is one element there and back: ping to an echo thread, pong home.
template <template <typename> class Ring, typename T>
void roundTrip(benchmark::State& state) {
    auto ping = std::make_unique<Ring<T>>();
    auto pong = std::make_unique<Ring<T>>();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        pinToCpu(kProducerCpu);
        T x{};
        while (!stop.load(std::memory_order_relaxed))
            if (ping->pop(x))
                while (!pong->push(x)) {
                }
    });
    pinToCpu(kConsumerCpu);
    T x = element<T>(0);
    std::uint64_t i = 0;
    for (auto _ : state) {
        x = element<T>(i++);
        // Both spins sit inside the timed loop, so one iteration covers the whole trip there and
        // back, including how long the echo thread takes to poll.
        while (!ping->push(x)) {
        }
        while (!pong->pop(x)) {
        }
        benchmark::DoNotOptimize(x);
    }
    stop = true;
    echo.join();
}

using Packet = HFTStorage::Packet;

// Real time is used because the work spans two threads. The library keeps adding iterations until
// at least one second has passed.
BENCHMARK(throughput<Ours, std::uint64_t>)->Name("throughput_u64/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(throughput<Boost, std::uint64_t>)->Name("throughput_u64/boost")->UseRealTime()->MinTime(1.0);
BENCHMARK(throughput<Ours, Packet>)->Name("throughput_packet/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(throughput<Boost, Packet>)->Name("throughput_packet/boost")->UseRealTime()->MinTime(1.0);
BENCHMARK(roundTrip<Ours, std::uint64_t>)->Name("round_trip_u64/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(roundTrip<Boost, std::uint64_t>)->Name("round_trip_u64/boost")->UseRealTime()->MinTime(1.0);
BENCHMARK(roundTrip<Ours, Packet>)->Name("round_trip_packet/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(roundTrip<Boost, Packet>)->Name("round_trip_packet/boost")->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
