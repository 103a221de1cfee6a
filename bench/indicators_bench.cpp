// Per-tick cost of the built-in indicator and strategy as the packet parser calls them (a
// value into the column's ring, SMA::run, then BASIC::get_result reading the SMA), against
// Boost.Accumulators' rolling mean over the same window fed the same values, in the same run.
#include <benchmark/benchmark.h>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/rolling_mean.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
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

// One table with an "sma" over column 0 and, behind it, a "basic" reading that sma, each
// from a pool of its own. One iteration: a value into the ring, the indicator runs, then the
// strategy (withStrategy) or the indicator answers.
template <bool withStrategy>
void ours(benchmark::State& state) {
    auto table = std::make_unique<HFT::TableColumn>();
    auto smas = std::make_unique<IndicatorPool<SMA, 1>>();
    auto basics = std::make_unique<StrategyPool<BASIC, 1>>();
    IndicatorHandler::IndicatorRegistry indicators;
    StrategyHandler::StrategyRegistry strategies;
    IndicatorHandler::registerIndicator(indicators, "sma", *smas);
    StrategyHandler::registerStrategy(strategies, "basic", *basics);
    table->indicators[0] =
        indicators.at("sma")(HFT::symbolAccessArray, 1, *table, 0, {std::to_string(state.range(0))});
    table->indicatorCount = 1;
    std::cout.setstate(std::ios::failbit);  // the strategy's set-up line
    table->strategies[0] = strategies.at("basic")(HFT::symbolAccessArray, 1, *table, {"50000"});
    std::cout.clear();
    const auto& indicator = table->indicators[0];
    const auto& strategy = table->strategies[0];
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        table->columns[0].append(values[i++ & (kValues - 1)]);
        indicator.run(indicator.object);
        if constexpr (withStrategy)
            benchmark::DoNotOptimize(strategy.get_result(strategy.object));
        else
            benchmark::DoNotOptimize(indicator.get_result(indicator.object));
    }
}

template <bool withStrategy>
void boostRollingMean(benchmark::State& state) {
    acc::accumulator_set<double, acc::stats<acc::tag::rolling_mean>> mean(acc::tag::rolling_window::window_size =
                                                                              static_cast<std::size_t>(state.range(0)));
    const auto& values = feed();
    std::size_t i = 0;
    for (auto _ : state) {
        mean(static_cast<double>(values[i++ & (kValues - 1)]));
        const auto average = static_cast<std::int64_t>(acc::rolling_mean(mean));
        if constexpr (withStrategy)
            benchmark::DoNotOptimize(average > 50000);
        else
            benchmark::DoNotOptimize(average);
    }
}

BENCHMARK(ours<false>)->Name("sma_tick/quorcore")->Arg(20)->Arg(255);
BENCHMARK(boostRollingMean<false>)->Name("sma_tick/boost_rolling_mean")->Arg(20)->Arg(255);
BENCHMARK(ours<true>)->Name("sma_basic_tick/quorcore")->Arg(20);
BENCHMARK(boostRollingMean<true>)->Name("sma_basic_tick/boost_rolling_mean")->Arg(20);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
