// Order book throughput and latency: resting adds, adds that sweep levels, a mixed flow of
// adds, cancels and modifies over about a thousand live orders, and a fresh book's first
// half million orders. Each flow also runs on a
// plain reference (std::map of levels, std::deque of orders) in the same run; the summary
// prints orders per second, p50/p99 latency per order and the ratio to the reference.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "book/order_book.h"

namespace {

using Book::Side;

// The engine under test, behind the interface the flows drive.
class BookEngine {
public:
    static constexpr const char* name = "book";
    BookEngine() : book_(std::make_unique<Book::OrderBook>(Book::Symbol::from_text("BTCUSDT"), nullptr)) {}
    // Results kept from order to order, as the reference keeps its list of fills.
    std::uint64_t add(Side side, std::int64_t price, std::int64_t quantity) {
        book_->add_order(side, Book::OrderType::Limit, price, quantity, Book::Exchange::Binance, added_);
        return added_.order_id;
    }
    void cancel(std::uint64_t id) { book_->cancel_order(id); }
    std::uint64_t modify(std::uint64_t id, std::int64_t price, std::int64_t quantity) {
        book_->modify_order(id, price, quantity, modified_);
        return modified_.new_order_id;
    }

private:
    std::unique_ptr<Book::OrderBook> book_;
    Book::AddOrderResult added_;
    Book::ModifyOrderResult modified_;
};

// The textbook book: price levels in ordered maps, each a deque of orders in arrival order.
class ReferenceEngine {
public:
    static constexpr const char* name = "reference";
    std::uint64_t add(Side side, std::int64_t price, std::int64_t quantity) {
        const std::uint64_t id = ++last_id_;
        trades_.clear();
        if (side == Side::Buy)
            match(asks_, quantity, [&](std::int64_t p) { return p <= price; });
        else
            match(bids_, quantity, [&](std::int64_t p) { return p >= price; });
        if (quantity > 0) {
            (side == Side::Buy ? bids_[price] : asks_[price]).push_back({id, quantity});
            where_[id] = {side, price};
        }
        return id;
    }
    void cancel(std::uint64_t id) {
        auto w = where_.find(id);
        if (w == where_.end()) return;
        auto erase_from = [&](auto& side) {
            auto level = side.find(w->second.price);
            auto& q = level->second;
            q.erase(std::find_if(q.begin(), q.end(), [&](const Resting& r) { return r.id == id; }));
            if (q.empty()) side.erase(level);
        };
        if (w->second.side == Side::Buy)
            erase_from(bids_);
        else
            erase_from(asks_);
        where_.erase(w);
    }
    std::uint64_t modify(std::uint64_t id, std::int64_t price, std::int64_t quantity) {
        auto w = where_.find(id);
        if (w == where_.end()) return 0;
        const Side side = w->second.side;
        cancel(id);
        return add(side, price, quantity);
    }
private:
    struct Resting {
        std::uint64_t id;
        std::int64_t remaining;
    };
    struct Where {
        Side side;
        std::int64_t price;
    };
    template <typename SideMap, typename Crosses>
    void match(SideMap& side, std::int64_t& quantity, Crosses crosses) {
        while (quantity > 0 && !side.empty() && crosses(side.begin()->first)) {
            auto& q = side.begin()->second;
            while (quantity > 0 && !q.empty()) {
                Resting& maker = q.front();
                const std::int64_t fill = std::min(quantity, maker.remaining);
                trades_.push_back({maker.id, fill});
                quantity -= fill;
                maker.remaining -= fill;
                if (maker.remaining == 0) {
                    where_.erase(maker.id);
                    q.pop_front();
                }
            }
            if (q.empty()) side.erase(side.begin());
        }
    }
    std::map<std::int64_t, std::deque<Resting>, std::greater<>> bids_;
    std::map<std::int64_t, std::deque<Resting>> asks_;
    std::unordered_map<std::uint64_t, Where> where_;
    std::vector<Resting> trades_;
    std::uint64_t last_id_ = 0;
};

// Time stamp counter ticks per nanosecond, measured once against the monotonic clock.
double ticks_per_ns() {
    static const double ratio = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t c0 = __rdtsc();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) {
        }
        const std::uint64_t c1 = __rdtsc();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(c1 - c0) / ns;
    }();
    return ratio;
}

// Per-order latencies of one benchmark, in ticks, and the summary rows of the whole run.
struct Samples {
    std::vector<std::uint64_t> ticks;
    double seconds = 0;
    std::uint64_t orders = 0;
};

struct Row {
    double orders_per_second, p50_ns, p99_ns;
};
std::map<std::string, std::map<std::string, Row>> summary;  // flow -> engine -> row

double percentile(std::vector<std::uint64_t>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / ticks_per_ns();
}

void report(benchmark::State& state, const char* flow, const char* engine, Samples& s) {
    const double rate = static_cast<double>(s.orders) / s.seconds;
    const Row row{rate, percentile(s.ticks, 0.50), percentile(s.ticks, 0.99)};
    state.counters["orders/s"] = row.orders_per_second;
    state.counters["p50_ns"] = row.p50_ns;
    state.counters["p99_ns"] = row.p99_ns;
    summary[flow][engine] = row;
}

// Times one order: records its latency and adds it to the batch time.
template <typename Op>
void timed(Samples& s, Op&& op) {
    const std::uint64_t t0 = __rdtsc();
    op();
    const std::uint64_t t1 = __rdtsc();
    s.ticks.push_back(t1 - t0);
    s.seconds += static_cast<double>(t1 - t0) / ticks_per_ns() * 1e-9;
    ++s.orders;
}

constexpr std::int64_t MID = 100000;

// Adds that rest: 100,000 per batch on 500 bid and 500 ask prices, never crossing.
template <typename Engine>
void BM_RestingAdds(benchmark::State& state) {
    Engine engine;
    constexpr int batch = 100000;
    std::mt19937 rng(1);
    std::vector<std::int64_t> offsets(batch);
    for (auto& o : offsets) o = std::uniform_int_distribution<std::int64_t>(1, 500)(rng);
    std::vector<std::uint64_t> ids(batch);
    Samples s;
    s.ticks.reserve(static_cast<std::size_t>(batch) * 64);
    for (auto _ : state) {
        const auto start = s.seconds;
        for (int i = 0; i < batch; ++i) {
            const Side side = i & 1 ? Side::Sell : Side::Buy;
            const std::int64_t price = side == Side::Buy ? MID - offsets[i] : MID + offsets[i];
            timed(s, [&] { ids[i] = engine.add(side, price, 10); });
        }
        state.SetIterationTime(s.seconds - start);
        for (std::uint64_t id : ids) engine.cancel(id);  // untimed: back to an empty book
    }
    report(state, "resting adds", Engine::name, s);
}

// Adds that cross: each buy sweeps three ask levels of ten orders each (30 fills).
template <typename Engine>
void BM_SweepingAdds(benchmark::State& state) {
    Engine engine;
    constexpr int levels = 300, per_level = 10, sweep = 3;
    Samples s;
    for (auto _ : state) {
        for (int l = 0; l < levels; ++l)
            for (int k = 0; k < per_level; ++k) engine.add(Side::Sell, MID + l, 1);
        const auto start = s.seconds;
        for (int i = 0; i < levels / sweep; ++i)
            timed(s, [&] { benchmark::DoNotOptimize(engine.add(Side::Buy, MID + levels, sweep * per_level)); });
        state.SetIterationTime(s.seconds - start);  // the sweeps leave the book empty
    }
    report(state, "sweeping adds (30 fills each)", Engine::name, s);
}

// Adds (some crossing), cancels and modifies over about a thousand live orders.
template <typename Engine>
void BM_MixedFlow(benchmark::State& state) {
    Engine engine;
    constexpr int ops = 100000, live_target = 1000;
    std::mt19937 rng(2);
    struct Draw {
        int kind, offset, quantity;
        std::uint32_t pick;
    };
    std::vector<Draw> draws(ops);
    for (auto& d : draws)
        d = {std::uniform_int_distribution<int>(0, 99)(rng), std::uniform_int_distribution<int>(-3, 40)(rng),
             std::uniform_int_distribution<int>(1, 20)(rng), static_cast<std::uint32_t>(rng())};
    std::vector<std::uint64_t> live;
    live.reserve(4 * live_target);
    Samples s;
    s.ticks.reserve(static_cast<std::size_t>(ops) * 64);
    for (auto _ : state) {
        live.clear();
        for (int i = 0; i < live_target; ++i)
            live.push_back(engine.add(i & 1 ? Side::Sell : Side::Buy, i & 1 ? MID + 1 + i % 40 : MID - i % 40, 10));
        const auto start = s.seconds;
        for (const Draw& d : draws) {
            // Ids of orders that were filled meanwhile are still drawn: a cancel that finds
            // nothing is part of a real flow too.
            const bool grow = live.size() < live_target;
            if (live.empty() || d.kind < (grow ? 60 : 40)) {
                const Side side = d.pick & 1 ? Side::Sell : Side::Buy;
                const std::int64_t price = side == Side::Buy ? MID - d.offset : MID + 1 + d.offset;
                std::uint64_t id = 0;
                timed(s, [&] { id = engine.add(side, price, d.quantity); });
                live.push_back(id);
                continue;
            }
            const std::size_t at = d.pick % live.size();
            if (d.kind < 80) {
                timed(s, [&] { engine.cancel(live[at]); });
                live[at] = live.back();
                live.pop_back();
            } else {
                const std::int64_t price = d.pick & 2 ? MID - d.offset : MID + 1 + d.offset;
                timed(s, [&] { live[at] = engine.modify(live[at], price, d.quantity); });
            }
        }
        state.SetIterationTime(s.seconds - start);
        for (std::uint64_t id : live) engine.cancel(id);  // untimed: back to an empty book
    }
    report(state, "mixed flow", Engine::name, s);
}

// A fresh book per batch: 500,000 limit orders alternating buy and sell, buys at 1880-1889
// and sells at 1884-1893, quantities 100 to 1000 in steps of 100, all scaled by 1e8. The
// book's first touch of its pages is part of the work.
template <typename Engine>
void BM_FreshBook(benchmark::State& state) {
    constexpr int orders = 500000;
    constexpr std::int64_t E8 = 100000000;
    std::mt19937 rng(4);
    struct Draw {
        std::int64_t price, quantity;
    };
    std::vector<Draw> draws(orders);
    for (int i = 0; i < orders; ++i) {
        const std::int64_t low = i & 1 ? 1884 : 1880;
        draws[i] = {(low + std::uniform_int_distribution<std::int64_t>(0, 9)(rng)) * E8,
                    100 * std::uniform_int_distribution<std::int64_t>(1, 10)(rng) * E8};
    }
    Samples s;
    s.ticks.reserve(static_cast<std::size_t>(orders) * 8);
    for (auto _ : state) {
        auto engine = std::make_unique<Engine>();  // untimed, and so is its destruction
        const auto start = s.seconds;
        for (int i = 0; i < orders; ++i) {
            const Side side = i & 1 ? Side::Sell : Side::Buy;
            timed(s, [&] { benchmark::DoNotOptimize(engine->add(side, draws[i].price, draws[i].quantity)); });
        }
        state.SetIterationTime(s.seconds - start);
    }
    report(state, "fresh book", Engine::name, s);
}

BENCHMARK_TEMPLATE(BM_RestingAdds, BookEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RestingAdds, ReferenceEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SweepingAdds, BookEngine)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SweepingAdds, ReferenceEngine)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_MixedFlow, BookEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MixedFlow, ReferenceEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FreshBook, BookEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FreshBook, ReferenceEngine)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-32s %14s %9s %9s %14s %8s\n", "flow", "book orders/s", "p50 ns", "p99 ns", "ref orders/s",
                "ratio");
    for (const auto& [flow, engines] : summary) {
        auto book = engines.find(BookEngine::name), ref = engines.find(ReferenceEngine::name);
        if (book == engines.end() || ref == engines.end()) continue;
        std::printf("%-32s %14.0f %9.0f %9.0f %14.0f %8.2f\n", flow.c_str(), book->second.orders_per_second,
                    book->second.p50_ns, book->second.p99_ns, ref->second.orders_per_second,
                    book->second.orders_per_second / ref->second.orders_per_second);
    }
    return 0;
}
