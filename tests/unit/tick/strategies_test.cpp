/*
 * Tests the two built-in threshold strategies, "basic" and "again", through the same registry
 * factory a statement would use. Each StrategyBench registers both names against its own pools of
 * three objects. It can also put a stub indicator into entry 0 of its table, so the value a
 * strategy compares is whatever answer holds. Results come from calling get_result repeatedly, and
 * indicatorCalls shows which of those calls actually read the indicator. The last test checks the
 * global pools and registerAllStrategy instead of a bench.
 */
#include "tick/strategies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"

namespace {

using StrategyHandler::StrategyRegistry;

// Value the stub indicator reports; tests move it above, equal to or below the threshold, and each
// bench resets it to 20.
std::int64_t answer = 20;
// Counts reads of the stub, so a test can tell evaluating calls from skipped ones.
std::int64_t indicatorCalls = 0;
std::int64_t stubIndicator(void*) {
    ++indicatorCalls;
    return answer;
}

// A table of its own with the built-in strategies over small pools of their own.
struct StrategyBench {
    std::unique_ptr<HFT::TableColumn> table = std::make_unique<HFT::TableColumn>();
    std::unique_ptr<StrategyPool<BASIC, 3>> basics = std::make_unique<StrategyPool<BASIC, 3>>();
    std::unique_ptr<StrategyPool<AGAIN, 3>> agains = std::make_unique<StrategyPool<AGAIN, 3>>();
    StrategyRegistry registry;

    StrategyBench() {
        StrategyHandler::registerStrategy(registry, "basic", *basics);
        StrategyHandler::registerStrategy(registry, "again", *agains);
        indicatorCalls = 0;
        answer = 20;
    }
    void attachStubIndicator() {
        // The entry is filled before the count of 1 is published with release order, so a reader
        // that acquires the count sees it whole; the stub ignores its object, hence the null.
        table->indicators[0] = {1, nullptr, nullptr, &stubIndicator};
        table->indicatorCount.store(1, std::memory_order_release);
    }
    FastStrategy::StrategyEntry attach(const std::string& name, std::int64_t ticks, std::vector<std::string> args) {
        // Looks up the registered factory by name and builds a strategy bound to this bench's
        // table.
        return registry.at(name)(HFT::symbolAccessArray, ticks, *table, args);
    }
};

// Calls get_result the given number of times and keeps each answer, so a pattern such as false,
// true, false, true shows the tick window.
std::vector<bool> results(const FastStrategy::StrategyEntry& entry, int calls) {
    std::vector<bool> got;
    for (int i = 0; i < calls; ++i) got.push_back(entry.get_result(entry.object));
    return got;
}

TEST(ThresholdStrategies, FireEveryTicksCallsWhenTheFirstIndicatorIsAbove) {
    for (const char* name : {"basic", "again"}) {
        SCOPED_TRACE(name);
        StrategyBench bench;
        bench.attachStubIndicator();
        answer = 20;
        // With ticks 2 and threshold 15, only calls 2 and 4 evaluate, and 20 > 15 makes them true;
        // that is why four calls give two reads.
        const auto entry = bench.attach(name, 2, {"15"});
        EXPECT_EQ(results(entry, 4), (std::vector<bool>{false, true, false, true}));
        EXPECT_EQ(indicatorCalls, 2) << "the indicator is read on evaluation calls only";
        answer = 15;
        // Calls 5 and 6 continue the same window: call 6 evaluates, but 15 is not above 15.
        EXPECT_EQ(results(entry, 2), (std::vector<bool>{false, false})) << "not above: equal";
        answer = -100;
        // A fresh entry with ticks 1 evaluates on its first call; -100 against threshold 1 must
        // compare signed to give false.
        const auto low = bench.attach(name, 1, {"1"});
        EXPECT_EQ(results(low, 1), std::vector<bool>{false}) << "signed comparison";
        entry.run(entry.object);  // does nothing
    }
}

TEST(ThresholdStrategies, WithoutAnIndicatorNothingIsCalled) {
    StrategyBench bench;  // entry 0 empty: null get_result
    // With indicator entry 0 empty, each evaluation finds no get_result and returns false.
    const auto entry = bench.attach("basic", 1, {"1"});
    EXPECT_EQ(results(entry, 3), (std::vector<bool>{false, false, false}));
    bench.attachStubIndicator();
    EXPECT_EQ(results(entry, 1), std::vector<bool>{true}) << "the indicator attached later is read";
}

TEST(ThresholdStrategies, SetUpPrintsTheThresholdAndUsesEachOwnPool) {
    StrategyBench bench;
    testing::internal::CaptureStdout();
    const auto basic = bench.attach("basic", 3, {"7"});
    const auto again = bench.attach("again", 3, {"8"});
    std::cout.flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "basic strategy window Window set to: 7\nbasic strategy window Window set to: 8\n");
    // Each name draws from its own bench pool, and a first attach takes item 0 of it.
    EXPECT_EQ(basic.object, &bench.basics->items[0]);
    EXPECT_EQ(again.object, &bench.agains->items[0]);
    const BASIC& b = *static_cast<const BASIC*>(basic.object);
    EXPECT_EQ(b.ticks, 3);
    EXPECT_EQ(b.threshold, 7);
    EXPECT_EQ(b.counter, 0);
    EXPECT_EQ(b.table, bench.table.get());
    EXPECT_EQ(alignof(BASIC), 64u);
    EXPECT_EQ(alignof(AGAIN), 64u);
}

TEST(ThresholdStrategies, ArgumentErrorsAndUsedUpPools) {
    StrategyBench bench;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"0"}, {"-4"}, {"abc"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_EQ(refusal([&] { bench.attach("basic", 1, args); }), "Invalid SMA parameter");
    }
    // Zero, negative and non-numeric thresholds all fail with one message.
    EXPECT_EQ(bench.basics->count, 3u) << "each refused argument used an object up";
    // With all three objects taken, even a valid argument is refused with the pool message.
    EXPECT_EQ(refusal([&] { bench.attach("basic", 1, {"5"}); }), "no basic object is left: all 3 are in use");
    EXPECT_EQ(bench.basics->count, 3u);
    EXPECT_EQ(bench.agains->count, 0u) << "again's pool is its own";
    EXPECT_EQ(bench.attach("again", 1, {"5"}).state, 1);
}

TEST(StrategyRegistryTest, BuiltInsInOrder) {
    // The combined count of the global pools is taken first, so any object that registration took
    // would show.
    const std::size_t taken = basicPool.count + againPool.count;
    StrategyRegistry registry;
    StrategyHandler::registerAllStrategy(registry);
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_TRUE(registry.contains("basic") && registry.contains("again"));
    EXPECT_EQ(basicPool.count + againPool.count, taken) << "registering takes nothing";
}

}  // namespace
