// Order-book synchronisation: depth-diff messages from text to book (the adapter's scan and
// the book's adds, 20 levels a message, no network) beside the textbook way (a JSON parse and
// a map of levels), and the time from a subscription to a live, synchronised book against the
// stand-in exchange on loopback beside the floor of one snapshot fetch. The summary prints
// levels per second, p50/p99 and the ratio to the reference (above 1: quorcore faster).
// The update ids of each diff and a whole snapshot body are also read beside the library's
// tree-less reader (nlohmann's SAX parser with a depth-limiting handler, bench/exchange_sax.h),
// with the allocations each makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/support/standin_exchange.h"
#include "../tests/unit/support/test_ca.h"
#include "bench_allocations.h"
#include "bench_ratio.h"
#include "book/exchange_adapter.h"
#include "book/market_data_handler.h"
#include "exchange/binance_sync.h"
#include "exchange/tls_connection.h"
#include "exchange_sax.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;  // per batch; the book is cleared between batches
constexpr int kLevelsPerMessage = 20;

// Realistic diffs: ten bid and ten ask levels around a mid price that drifts, so adds rest
// at many prices and now and then cross.
std::vector<std::string> makeDiffs() {
    std::vector<std::string> out;
    std::uint64_t id = 1000;
    for (int m = 0; m < kMessages; ++m) {
        const int mid = 50000 + (m % 37) - 18;
        std::string text = "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"BTCUSDT\",\"U\":" + std::to_string(id) +
                           ",\"u\":" + std::to_string(id + 19) + ",\"b\":[";
        for (int i = 0; i < 10; ++i)
            text += std::string(i ? "," : "") + "[\"" + std::to_string(mid - 1 - i) + ".25\",\"0." + std::to_string(100 + i * 7) + "\"]";
        text += "],\"a\":[";
        for (int i = 0; i < 10; ++i)
            text += std::string(i ? "," : "") + "[\"" + std::to_string(mid + 1 + i) + ".75\",\"1." + std::to_string(200 + i * 3) + "\"]";
        text += "]}";
        out.push_back(std::move(text));
        id += 20;
    }
    return out;
}

const std::vector<std::string>& diffs() {
    static const std::vector<std::string> d = makeDiffs();
    return d;
}

void depthDiffs_quorcore(benchmark::State& state) {
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::MarketDataHandler handler;
    auto adapter = std::make_unique<Book::BinanceAdapter>();
    adapter->symbol = symbol;
    handler.register_adapter(std::move(adapter), symbol);
    Book::OrderBook& book = *handler.get_or_create_book(Book::Exchange::Binance, symbol);
    std::uint64_t fed_allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocations.load();
        for (const std::string& text : diffs()) handler.feed(Book::Exchange::Binance, symbol, text.data(), text.size());
        fed_allocations += allocations.load() - before;
        state.PauseTiming();
        book.clear();
        state.ResumeTiming();
    }
    state.counters["levels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessages * kLevelsPerMessage,
                                                    benchmark::Counter::kIsRate);
    state.counters["allocs/message"] = static_cast<double>(fed_allocations) / (static_cast<double>(state.iterations()) * kMessages);
}

// The textbook local book: parse the JSON, set each level's quantity in a map per side.
void depthDiffs_json_map(benchmark::State& state) {
    std::map<std::int64_t, std::int64_t, std::greater<>> bids;
    std::map<std::int64_t, std::int64_t> asks;
    for (auto _ : state) {
        for (const std::string& text : diffs()) {
            const nlohmann::json j = nlohmann::json::parse(text);
            for (const auto& level : j["b"])
                bids[static_cast<std::int64_t>(std::stod(level[0].get_ref<const std::string&>()) * 1e8 + 0.5)] =
                    static_cast<std::int64_t>(std::stod(level[1].get_ref<const std::string&>()) * 1e8 + 0.5);
            for (const auto& level : j["a"])
                asks[static_cast<std::int64_t>(std::stod(level[0].get_ref<const std::string&>()) * 1e8 + 0.5)] =
                    static_cast<std::int64_t>(std::stod(level[1].get_ref<const std::string&>()) * 1e8 + 0.5);
        }
        state.PauseTiming();
        bids.clear();
        asks.clear();
        state.ResumeTiming();
    }
    state.counters["levels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessages * kLevelsPerMessage,
                                                    benchmark::Counter::kIsRate);
}

// The live path reads "U" and "u" of every depth message before the adapter scans it.
template <typename ReadIds>
void depthIds(benchmark::State& state, ReadIds read_ids) {
    std::uint64_t sum = 0;
    const std::uint64_t before = allocations.load();
    for (auto _ : state)
        for (const std::string& text : diffs()) {
            const auto [U, u] = read_ids(text);
            sum += U ^ u;
        }
    benchmark::DoNotOptimize(sum);
    state.counters["allocs/message"] =
        static_cast<double>(allocations.load() - before) / (static_cast<double>(state.iterations()) * kMessages);
}

void depthIds_quorcore(benchmark::State& state) { depthIds(state, BinanceHandler::depth_update_ids); }

// The library reader's document, as the ids were read before.
void depthIds_json(benchmark::State& state) {
    depthIds(state, [](const std::string& text) {
        const nlohmann::json j = nlohmann::json::parse(text);
        return std::pair{j.at("U").get<std::uint64_t>(), j.at("u").get<std::uint64_t>()};
    });
}

// The library's SAX reader with a depth-limiting handler, keeping "U" and "u" as unsigned.
void depthIds_nlohmann_sax(benchmark::State& state) {
    static constexpr std::string_view kKeys[] = {"U", "u"};
    ExchangeSax::Members<2> ids(kKeys);
    const auto read_ids = [&](const std::string& text) {
        if (!ids.read(text) || !ids.members[0].is_unsigned || !ids.members[1].is_unsigned)
            throw std::invalid_argument("no update ids");
        return std::pair{ids.members[0].u, ids.members[1].u};
    };
    for (const std::string& text : diffs())
        if (read_ids(text) != BinanceHandler::depth_update_ids(text)) {
            state.SkipWithError("the library's ids differ");
            return;
        }
    depthIds(state, read_ids);
}

// A snapshot body of the size the sync asks for: 5,000 levels a side.
const std::string& snapshotBody() {
    static const std::string body = [] {
        std::string text = "{\"lastUpdateId\":1027024,\"bids\":[";
        for (int i = 0; i < 5000; ++i)
            text += std::string(i ? "," : "") + "[\"" + std::to_string(49999 - i) + ".25000000\",\"0." +
                    std::to_string(10000000 + i * 7) + "\"]";
        text += "],\"asks\":[";
        for (int i = 0; i < 5000; ++i)
            text += std::string(i ? "," : "") + "[\"" + std::to_string(50001 + i) + ".75000000\",\"1." +
                    std::to_string(20000000 + i * 3) + "\"]";
        return text + "]}";
    }();
    return body;
}

// The book's levels, to check one reader's loading against the other's.
std::vector<std::int64_t> levels(const Book::OrderBook& book) {
    std::vector<std::int64_t> out;
    for (const auto& side : {book.bid_depth(10000), book.ask_depth(10000)})
        for (const auto& level : side) out.insert(out.end(), {level.price, level.total_quantity, level.order_count});
    return out;
}

// Body to book, the book cleared between bodies (not timed); load is the reader under test,
// and must load what load_snapshot loads.
template <typename Load>
void snapshot(benchmark::State& state, Load load) {
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::MarketDataHandler handler;
    Book::OrderBook& book = *handler.get_or_create_book(Book::Exchange::Binance, symbol);
    const std::uint64_t id = load(handler, symbol, snapshotBody());
    const std::vector<std::int64_t> loaded_levels = levels(book);
    book.clear();
    if (BinanceHandler::load_snapshot(handler, symbol, snapshotBody()) != id || levels(book) != loaded_levels ||
        loaded_levels.size() != 3 * 10000) {
        state.SkipWithError("the snapshot loads differ");
        return;
    }
    book.clear();
    std::uint64_t loaded = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocations.load();
        benchmark::DoNotOptimize(load(handler, symbol, snapshotBody()));
        loaded += allocations.load() - before;
        state.PauseTiming();
        book.clear();
        state.ResumeTiming();
    }
    state.counters["allocs/body"] = static_cast<double>(loaded) / static_cast<double>(state.iterations());
}

void snapshot_quorcore(benchmark::State& state) { snapshot(state, BinanceHandler::load_snapshot); }

// The same loading through the library's SAX reader: the levels gathered while the body is
// checked, added once it is whole, as the sync adds nothing from a body that is no JSON.
void snapshot_nlohmann_sax(benchmark::State& state) {
    ExchangeSax::Snapshot sax;
    const auto fixed = [](double value) {
        const double scaled = value * 1e8 + 0.5;
        if (!std::isfinite(scaled) || scaled < -0x1p63 || scaled >= 0x1p63) throw std::out_of_range("a level");
        return static_cast<std::int64_t>(scaled);
    };
    snapshot(state, [&](Book::MarketDataHandler& handler, const Book::Symbol& symbol, const std::string& body) {
        if (!sax.read(body)) throw std::invalid_argument("no snapshot");
        std::lock_guard lock(handler.mutex);
        Book::OrderBook& book = *handler.get_or_create_book(Book::Exchange::Binance, symbol);
        for (const auto& [price, quantity] : sax.bids)
            if (quantity > 0) book.add_order(Book::Side::Buy, Book::OrderType::Limit, fixed(price), fixed(quantity), Book::Exchange::Binance);
        for (const auto& [price, quantity] : sax.asks)
            if (quantity > 0) book.add_order(Book::Side::Sell, Book::OrderType::Limit, fixed(price), fixed(quantity), Book::Exchange::Binance);
        return sax.last_update_id;
    });
}

// One stand-in for the latency cases, trusted through SSL_CERT_FILE like every client here.
struct Exchange {
    TestCa ca;
    TestCa::Issued cert = ca.issue("localhost", "localhost");
    StandInExchange server{cert.cert, cert.key};
    std::mutex m;
    std::condition_variable cv;
    bool live = false;
    Clock::time_point first_sent;

    Exchange() {
        ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
        ::setenv("QUORCORE_BINANCE_REST_HOST", server.host_port().c_str(), 1);
        ::setenv("QUORCORE_BINANCE_STREAM_HOST", server.host_port().c_str(), 1);
        server.on_rest = [](const StandInExchange::Request&, int) {
            return StandInExchange::Reply{200, "{\"lastUpdateId\":100,\"bids\":[[\"50000.5\",\"1\"]],\"asks\":[[\"50001\",\"2\"]]}"};
        };
        server.on_stream = [this](StandInExchange::StreamPeer& peer, int) {
            {
                std::lock_guard lock(m);
                first_sent = Clock::now();
            }
            peer.send("{\"e\":\"depthUpdate\",\"U\":99,\"u\":101,\"b\":[[\"49999\",\"3\"]],\"a\":[]}");
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(10), [this] { return live; });
            lock.unlock();
            peer.close();
        };
    }
};

Exchange& exchange() {
    static Exchange e;
    return e;
}

struct Latencies {
    std::vector<double> to_live_ms, first_to_live_ms, floor_ms;
};
Latencies latencies;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Subscription start to on_synced: the stream's TLS and upgrade, the first message, the
// snapshot's own TLS connection and fetch, the replay.
void subscriptionToLive_quorcore(benchmark::State& state) {
    Exchange& ex = exchange();
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    for (auto _ : state) {
        Book::MarketDataHandler handler;
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        adapter->symbol = symbol;
        handler.register_adapter(std::move(adapter), symbol);
        {
            std::lock_guard lock(ex.m);
            ex.live = false;
        }
        BinanceHandler::BinanceSync sync(&handler, symbol);
        Clock::time_point live_at;
        sync.callbacks.on_synced = [&] {
            live_at = Clock::now();
            std::lock_guard lock(ex.m);
            ex.live = true;
            ex.cv.notify_all();
        };
        const auto start = Clock::now();
        sync.run();
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(live_at - start).count());
        latencies.to_live_ms.push_back(std::chrono::duration<double, std::milli>(live_at - start).count());
        std::lock_guard lock(ex.m);
        latencies.first_to_live_ms.push_back(std::chrono::duration<double, std::milli>(live_at - ex.first_sent).count());
        (void)end;
    }
}

// The floor: one verified TLS connection and snapshot GET, what every cycle pays at least once.
void subscriptionToLive_one_snapshot_get(benchmark::State& state) {
    exchange();
    const ExchangeSettings::ConnectionLimits limits;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto reply = ExchangeNet::https_get(ExchangeSettings::binance_rest_host(),
                                                  "/api/v3/depth?symbol=BTCUSDT&limit=5000", {}, limits, nullptr);
        benchmark::DoNotOptimize(reply.body.data());
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s);
        latencies.floor_ms.push_back(s * 1e3);
    }
}

}  // namespace

BENCHMARK(depthDiffs_quorcore)->Name("depth_diff_20_levels_x1000/quorcore")->Unit(benchmark::kMicrosecond);
BENCHMARK(depthDiffs_json_map)->Name("depth_diff_20_levels_x1000/json_map")->Unit(benchmark::kMicrosecond);
BENCHMARK(depthIds_quorcore)->Name("depth_update_ids_x1000/quorcore")->Unit(benchmark::kMicrosecond);
BENCHMARK(depthIds_json)->Name("depth_update_ids_x1000/json")->Unit(benchmark::kMicrosecond);
BENCHMARK(depthIds_nlohmann_sax)->Name("depth_update_ids_x1000/nlohmann_sax")->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_quorcore)->Name("snapshot_5000_levels/quorcore")->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_nlohmann_sax)->Name("snapshot_5000_levels/nlohmann_sax")->Unit(benchmark::kMicrosecond);
BENCHMARK(subscriptionToLive_quorcore)->Name("subscription_to_live/quorcore")->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(subscriptionToLive_one_snapshot_get)->Name("subscription_to_live/one_snapshot_get")->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    std::printf("\n%-40s %10s %10s\n", "flow (loopback, ms)", "p50", "p99");
    std::printf("%-40s %10.2f %10.2f\n", "subscription start to live", percentile(latencies.to_live_ms, 0.5),
                percentile(latencies.to_live_ms, 0.99));
    std::printf("%-40s %10.2f %10.2f\n", "first depth message to live", percentile(latencies.first_to_live_ms, 0.5),
                percentile(latencies.first_to_live_ms, 0.99));
    std::printf("%-40s %10.2f %10.2f\n", "one snapshot GET (floor)", percentile(latencies.floor_ms, 0.5),
                percentile(latencies.floor_ms, 0.99));
    benchmark::Shutdown();
    return 0;
}
