// Per-tick cost of the built-in indicator and strategy as the packet parser calls them (a
// value into the column's ring, SMA::run, then BASIC::get_result reading the SMA), against
// Boost.Accumulators' rolling mean over the same window fed the same values, in the same run.
#include <benchmark/benchmark.h>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/rolling_mean.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "tick/indicators.h"
#include "tick/strategies.h"

namespace {

namespace acc = boost::accumulators;

constexpr std::size_t kValues = 4096;  // a power of two: the feed repeats

const std::vector<std::int64_t>& feed() {
    static const std::vector<std::int64_t> values = [] {
        std::vector<std::int64_t> v(kValues);
        std::uint64_t x = 88172645463325252ULL;
        for (auto& value : v) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            value = static_cast<std::int64_t>(x % 100'000);
        }
        return v;
    }();
    return values;
}

void smaOurs(benchmark::State& state) {
    const auto window = state.range(0);
    auto table = std::make_unique<HFT::TableColumn>();
    auto pool = std::make_unique<IndicatorPool<SMA, 1>>();
    IndicatorHandler::IndicatorRegistry registry;
    IndicatorHandler::registerIndicator(registry, "sma", *pool);
    table->indicators[0] = registry.at("sma")(HFT::symbolAccessArray, 1, *table, 0, {std::to_string(window)});
    table->indicatorCount = 1;
    const auto& entry = table->indicators[0];
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        table->columns[0].append(values[i++ & (kValues - 1)]);
        entry.run(entry.object);
        benchmark::DoNotOptimize(entry.get_result(entry.object));
    }
}

void smaBoost(benchmark::State& state) {
    acc::accumulator_set<double, acc::stats<acc::tag::rolling_mean>> mean(acc::tag::rolling_window::window_size =
                                                                              static_cast<std::size_t>(state.range(0)));
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        mean(static_cast<double>(values[i++ & (kValues - 1)]));
        benchmark::DoNotOptimize(static_cast<std::int64_t>(acc::rolling_mean(mean)));
    }
}

void smaThenBasicOurs(benchmark::State& state) {
    const auto window = state.range(0);
    auto table = std::make_unique<HFT::TableColumn>();
    auto smas = std::make_unique<IndicatorPool<SMA, 1>>();
    auto basics = std::make_unique<StrategyPool<BASIC, 1>>();
    IndicatorHandler::IndicatorRegistry indicators;
    StrategyHandler::StrategyRegistry strategies;
    IndicatorHandler::registerIndicator(indicators, "sma", *smas);
    StrategyHandler::registerStrategy(strategies, "basic", *basics);
    table->indicators[0] = indicators.at("sma")(HFT::symbolAccessArray, 1, *table, 0, {std::to_string(window)});
    table->indicatorCount = 1;
    table->strategies[0] = strategies.at("basic")(HFT::symbolAccessArray, 1, *table, {"50000"});
    const auto& indicator = table->indicators[0];
    const auto& strategy = table->strategies[0];
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        table->columns[0].append(values[i++ & (kValues - 1)]);
        indicator.run(indicator.object);
        benchmark::DoNotOptimize(strategy.get_result(strategy.object));
    }
}

void smaThenBasicBoost(benchmark::State& state) {
    acc::accumulator_set<double, acc::stats<acc::tag::rolling_mean>> mean(acc::tag::rolling_window::window_size =
                                                                              static_cast<std::size_t>(state.range(0)));
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        mean(static_cast<double>(values[i++ & (kValues - 1)]));
        benchmark::DoNotOptimize(static_cast<std::int64_t>(acc::rolling_mean(mean)) > 50000);
    }
}

BENCHMARK(smaOurs)->Name("sma_tick/quorcore")->Arg(20)->Arg(255);
BENCHMARK(smaBoost)->Name("sma_tick/boost_rolling_mean")->Arg(20)->Arg(255);
BENCHMARK(smaThenBasicOurs)->Name("sma_basic_tick/quorcore")->Arg(20);
BENCHMARK(smaThenBasicBoost)->Name("sma_basic_tick/boost_rolling_mean")->Arg(20);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
