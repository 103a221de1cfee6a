// Frames per second the packet parser applies from its ring: a 2-column table with the
// built-in "sma" over column 0 and two "basic" strategies on it, batch writing off.
//   pipeline_*: a producer on its own processor keeps the frame ring full and the forwarder
//               drains the signals, as in the engine (needs three idle processors);
//   one_thread_*: one thread pushes each frame, applies it and forwards its signals: the work
//               alone, without the hand-offs between processors.
// The reference does the same work the straightforward way, in the same run: frames from a
// Boost lock-free queue, a std::deque per column, std::function entries, signals into a second
// Boost queue. Aim: at least 10 million frames a second.
#include <benchmark/benchmark.h>
#include <endian.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "tick/frame_processor.h"
#include "tick/indicators.h"
#include "tick/rings.h"
#include "tick/signal_forwarder.h"
#include "tick/strategies.h"
#include "tick/symbol_slots.h"

namespace {

constexpr int kProducerCpu = 4;
constexpr int kParserCpu = 5;
constexpr int kForwarderCpu = 6;
constexpr std::uint64_t kBatch = 1 << 16;
constexpr int kSymbol = 0;
constexpr std::int64_t kPeriod = 20;

HFTStorage::Packet frame(std::uint64_t i) {
    HFTStorage::Packet p{};
    p.words[0] = static_cast<std::int64_t>(htobe64(kSymbol));
    p.words[1] = static_cast<std::int64_t>(htobe64(i % 1000));
    p.words[2] = static_cast<std::int64_t>(htobe64(i));
    p.length = 24;
    return p;
}

// Frames made once: the bench measures their way through the ring, not their making.
const std::vector<HFTStorage::Packet>& frames() {
    static const std::vector<HFTStorage::Packet> made = [] {
        std::vector<HFTStorage::Packet> out;
        for (std::uint64_t i = 0; i < 1024; ++i) out.push_back(frame(i));
        return out;
    }();
    return made;
}

// The engine's built-ins: "sma" over column 0 and two "basic" strategies on it.
struct Ours {
    SMA average;
    BASIC low, high;
    std::jthread producer, forwarder;

    explicit Ours(bool threads) {
        HFT::TableColumn& slot = HFT::symbolAccessArray[kSymbol];
        slot.publishLayout(kSymbol, std::vector<std::int64_t>{2, 2}, false);
        slot.ticks = -1;
        average.setUp(1, slot, 0);
        average.setArgument(kPeriod);
        low.setUp(1, slot);
        low.setArgument(400);
        high.setUp(1, slot);
        high.setArgument(600);
        slot.indicators[0] = {1, &average, SMA::run, SMA::get_result};
        slot.strategies[0] = {1, &low, BASIC::run, BASIC::get_result};
        slot.strategies[1] = {1, &high, BASIC::run, BASIC::get_result};
        slot.indicatorCount.store(1, std::memory_order_release);
        slot.strategyCount.store(2, std::memory_order_release);
        if (!threads) return;
        producer = std::jthread([](std::stop_token stop) {
            pinToCpu(kProducerCpu);
            for (std::uint64_t i = 0; !stop.stop_requested();)
                if (try_push_guarded(HFTStorage::PacketParseQueue, HFTStorage::packetParseProducers, frames()[i & 1023], HFTStorage::copy_frame)) ++i;
        });
        forwarder = std::jthread([](std::stop_token stop) {
            pinToCpu(kForwarderCpu);
            NetFeed::forward_signals(stop);
        });
    }
    ~Ours() {
        producer = {};
        forwarder = {};
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) {
        }
        StrategySignal s;
        while (HFTStorage::webSocketsPacketParser.try_pop(s)) {
        }
        while (web_socket_queue.try_pop(s)) {
        }
    }

    void apply_alone(std::stop_token stop) {
        HFTStorage::Packet p;
        StrategySignal s;
        for (std::uint64_t n = 0; n < kBatch; ++n) {
            HFTStorage::PacketParseQueue.try_push(frames()[n & 1023], HFTStorage::copy_frame);
            HFTStorage::PacketParseQueue.try_pop(p, HFTStorage::copy_frame);
            NetFeed::process_packet(p, static_cast<long>(p.length), stop);
            while (HFTStorage::webSocketsPacketParser.try_pop(s))
                if (s.signal && !web_socket_queue.try_push(s)) web_socket_queue.try_pop(s);
        }
    }

    void apply(std::stop_token stop) {
        HFTStorage::Packet p;
        for (std::uint64_t n = 0; n < kBatch;)
            if (HFTStorage::PacketParseQueue.try_pop(p, HFTStorage::copy_frame)) {
                NetFeed::process_packet(p, static_cast<long>(p.length), stop);
                ++n;
            }
    }
};

struct Straightforward {
    boost::lockfree::spsc_queue<HFTStorage::Packet, boost::lockfree::capacity<1024>> frames;
    boost::lockfree::spsc_queue<StrategySignal, boost::lockfree::capacity<1024>> signals, fired;
    std::vector<std::deque<std::int64_t>> columns{2};
    std::vector<std::function<void()>> indicators;
    std::vector<std::function<std::int64_t()>> values;
    std::vector<std::function<bool()>> strategies;
    std::int64_t sum = 0;
    std::jthread producer, forwarder;

    explicit Straightforward(bool threads) {
        indicators.push_back([this] {
            const auto& c = columns[0];
            sum += c.back();
            if (c.size() > static_cast<std::size_t>(kPeriod)) sum -= c[c.size() - 1 - kPeriod];
        });
        values.push_back([this] {
            const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(columns[0].size()), kPeriod);
            return n == 0 ? 0 : sum / n;
        });
        strategies.push_back([this] { return values[0]() > 400; });
        strategies.push_back([this] { return values[0]() > 600; });
        if (!threads) return;
        producer = std::jthread([this](std::stop_token stop) {
            pinToCpu(kProducerCpu);
            for (std::uint64_t i = 0; !stop.stop_requested();)
                if (frames.push(::frames()[i & 1023])) ++i;
        });
        forwarder = std::jthread([this](std::stop_token stop) {
            pinToCpu(kForwarderCpu);
            StrategySignal s;
            while (!stop.stop_requested())
                if (signals.pop(s) && s.signal) fired.push(s) || fired.pop(s);
        });
    }

    void apply_alone(std::stop_token stop) {
        StrategySignal s;
        for (std::uint64_t n = 0; n < kBatch; ++n) {
            this->frames.push(::frames()[n & 1023]);
            apply_one(stop);
            while (signals.pop(s))
                if (s.signal && !fired.push(s)) fired.pop(s);
        }
    }

    void apply(std::stop_token stop) {
        for (std::uint64_t n = 0; n < kBatch;) n += apply_one(stop);
    }

    bool apply_one(std::stop_token stop) {
        HFTStorage::Packet p;
        {
            if (!frames.pop(p)) return false;
            const std::uint64_t id = be64toh(static_cast<std::uint64_t>(p.words[0]));
            if (id != kSymbol || p.length != 24) return true;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                columns[c].push_back(static_cast<std::int64_t>(be64toh(static_cast<std::uint64_t>(p.words[1 + c]))));
                if (columns[c].size() > 256) columns[c].pop_front();
            }
            for (auto& run : indicators) run();
            for (std::size_t i = 0; i < strategies.size(); ++i) {
                const StrategySignal s{strategies[i](), static_cast<std::int64_t>(id), static_cast<std::int64_t>(i)};
                while (!signals.push(s))
                    if (stop.stop_requested()) return true;
            }
        }
        return true;
    }
};

// threads: with the producer and forwarder threads (apply), or all on this one (apply_alone).
template <typename Work, bool threads>
void frames(benchmark::State& state) {
    auto work = std::make_unique<Work>(threads);
    pinToCpu(kParserCpu);
    std::stop_source never;
    for (auto _ : state) threads ? work->apply(never.get_token()) : work->apply_alone(never.get_token());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

BENCHMARK(frames<Ours, false>)->Name("one_thread_2col_sma_2strategies/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(frames<Straightforward, false>)->Name("one_thread_2col_sma_2strategies/straightforward")->UseRealTime()->MinTime(1.0);
BENCHMARK(frames<Ours, true>)->Name("pipeline_2col_sma_2strategies/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(frames<Straightforward, true>)->Name("pipeline_2col_sma_2strategies/straightforward")->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
