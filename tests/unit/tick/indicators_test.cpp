#include "tick/indicators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"

namespace {

using IndicatorHandler::IndicatorRegistry;

// A table of its own per test, with an "sma" over a small pool of its own.
struct SmaBench {
    std::unique_ptr<HFT::TableColumn> table = std::make_unique<HFT::TableColumn>();
    std::unique_ptr<IndicatorPool<SMA, 4>> pool = std::make_unique<IndicatorPool<SMA, 4>>();
    IndicatorRegistry registry;

    SmaBench() { IndicatorHandler::registerIndicator(registry, "sma", *pool); }

    FastIndicators::IndicatorEntry attach(std::int64_t ticks, std::int64_t column, std::vector<std::string> args) {
        return registry.at("sma")(HFT::symbolAccessArray, ticks, *table, column, args);
    }
    // One accepted frame: the value into every column, then the indicator runs.
    std::int64_t frame(const FastIndicators::IndicatorEntry& entry, std::int64_t value) {
        for (ColumnRing& ring : table->columns) ring.append(value);
        entry.run(entry.object);
        return entry.get_result(entry.object);
    }
};

TEST(Sma, AveragesTheWindowPerTicks) {
    struct Case {
        std::int64_t ticks, column;
        std::vector<std::int64_t> results;  // after 10, 20, 30, 40, 50
        const char* why;
    } cases[] = {
        {1, 0, {10, 15, 20, 30, 40}, "the window fills, then the oldest value leaves"},
        {0, 0, {0, 0, 0, 0, 0}, "a counter never equals 0: no update"},
        {2, 1, {0, 20, 20, 30, 30}, "every second frame: 20, then (20 + 40) / 2"},
        {1, -1, {0, 0, 0, 0, 0}, "no column -1: no ring"},
        {1, 16, {0, 0, 0, 0, 0}, "no column 16: no ring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SmaBench bench;
        const auto entry = bench.attach(c.ticks, c.column, {"3"});
        EXPECT_EQ(entry.state, 1);
        EXPECT_EQ(entry.object, &bench.pool->items[0]);
        std::vector<std::int64_t> got;
        for (std::int64_t v : {10, 20, 30, 40, 50}) got.push_back(bench.frame(entry, v));
        EXPECT_EQ(got, c.results);
    }
}

// The average truncates toward zero as integer division does, for every sum: small ones,
// the largest and smallest int64 sums, and those beside the bound of the fast quotient.
TEST(Sma, AverageTruncatesLikeIntegerDivision) {
    SMA sma;
    sma.period = 255;
    std::mt19937_64 random(7);
    std::vector<std::int64_t> sums = {0, 1, -1, 7, -7, 254, -254, 255, -255, 256, INT64_MAX, INT64_MIN + 255};
    for (std::int64_t edge : {std::int64_t{1} << 44, std::int64_t{1} << 53})
        for (std::int64_t d = -300; d <= 300; ++d) sums.insert(sums.end(), {edge + d, -edge + d});
    for (int i = 0; i < 100'000; ++i) sums.push_back(static_cast<std::int64_t>(random()) >> (random() % 64));
    for (std::int64_t n : {1, 2, 3, 7, 254, 255}) {
        sma.filled = n;
        for (std::int64_t sum : sums) {
            sma.sum = sum;
            ASSERT_EQ(SMA::get_result(&sma), sum / n) << sum << " / " << n;
        }
    }
}

TEST(Sma, SetUpMatchesTheFactoryArguments) {
    SmaBench bench;
    const auto entry = bench.attach(4, 2, {"7", "ignored"});
    const SMA& sma = *static_cast<const SMA*>(entry.object);
    EXPECT_EQ(sma.ticks, 4);
    EXPECT_EQ(sma.period, 7);
    EXPECT_EQ(sma.column, 2);
    EXPECT_EQ(sma.ring, &bench.table->columns[2]);
    EXPECT_EQ(sma.sum, 0);
    EXPECT_EQ(sma.filled, 0);
    EXPECT_EQ(sma.tickCounter, 0);
    EXPECT_EQ(alignof(SMA), 64u);
}

// The running sum must stay the sum of the sampled window for every period the factory
// accepts, up to the deepest value a ring keeps, and for TICKS above 1 as well.
TEST(Sma, RunningSumMatchesTheSampledWindow) {
    std::mt19937_64 random(13);
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 255}, {2, 127}, {3, 85}, {5, 4}, {255, 1}};
    for (const auto& [ticks, period] : shapes) {
        SCOPED_TRACE(testing::Message() << "ticks " << ticks << " period " << period);
        SmaBench bench;
        const auto entry = bench.attach(ticks, 0, {std::to_string(period)});
        std::deque<std::int64_t> window;
        std::int64_t sum = 0;
        for (int frame = 1; frame <= 2000; ++frame) {
            const auto value = static_cast<std::int64_t>(random() % 2'000'001) - 1'000'000;
            const std::int64_t got = bench.frame(entry, value);
            if (frame % ticks == 0) {
                window.push_back(value);
                sum += value;
                if (static_cast<std::int64_t>(window.size()) > period) {
                    sum -= window.front();
                    window.pop_front();
                }
            }
            const std::int64_t want = window.empty() ? 0 : sum / static_cast<std::int64_t>(window.size());
            ASSERT_EQ(got, want) << "frame " << frame;
        }
    }
}

// A window reaching further back than the ring keeps would read values that are gone: the
// factory refuses it after taking its object, like an argument error.
// Found by the UDP frame's fuzz target: frame values near the int64 limits overflowed the
// running sum (undefined behaviour) although the window's own sum fits. The sum wraps, so the
// average stays exact for every window whose sum is an int64.
TEST(Sma, ExtremeValuesKeepTheWindowExact) {
    constexpr std::int64_t max = INT64_MAX, min = INT64_MIN, q = std::int64_t{1} << 62;
    struct Case {
        const char* period;
        std::vector<std::int64_t> values, results;
        const char* why;
    } cases[] = {
        {"1", {max, max, min, min, max}, {max, max, min, min, max}, "each addition overflows before the value leaves"},
        {"2", {max, -1, max, min}, {max, (max - 1) / 2, (max - 1) / 2, 0}, "max - 1 plus max passes the limit"},
        {"3", {q, -q, q, q}, {q, 0, q / 3, q / 3}, "2^62 + 2^62 passes int64 before the first 2^62 leaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SmaBench bench;
        const auto entry = bench.attach(1, 0, {c.period});
        std::vector<std::int64_t> got;
        for (std::int64_t v : c.values) got.push_back(bench.frame(entry, v));
        EXPECT_EQ(got, c.results);
    }
}

TEST(Sma, AWindowPastTheRingIsRefused) {
    struct Case {
        std::int64_t ticks;
        const char* period;
        bool accepted;
    } cases[] = {
        {1, "255", true}, {1, "256", false}, {2, "127", true}, {2, "128", false},
        {0, "255", true}, {0, "256", false}, {1'000'000'000'000, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ticks " << c.ticks << " period " << c.period);
        SmaBench bench;
        const std::string error = refusal([&] { bench.attach(c.ticks, 0, {c.period}); });
        EXPECT_EQ(error.empty(), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("reaches past the 256 values"), std::string::npos) << error;
        }
        EXPECT_EQ(bench.pool->count, 1u) << "the object stays taken";
    }
}

TEST(FactoryArgument, ReadsALeadingPositiveDecimal) {
    struct Case {
        std::optional<std::string> text;  // none: an empty list
        std::optional<std::int64_t> value;  // none: refused
    } cases[] = {
        {"20x", 20},          {"5", 5},
        {"9223372036854775807", INT64_MAX},
        {"0", {}},            {"-4", {}},
        {"-0", {}},           {"abc", {}},
        {"+5", {}},           {" 5", {}},
        {"", {}},             {"9223372036854775808", {}},
        {"-99999999999999999999", {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<no argument>"));
        std::vector<std::string> args;
        if (c.text) args.push_back(*c.text);
        if (c.value) {
            EXPECT_EQ(readPositiveArgument(args), *c.value);
        } else {
            EXPECT_EQ(refusal([&] { readPositiveArgument(args); }), "Invalid SMA parameter");
        }
    }
}

TEST(IndicatorPoolTest, HandsOutInOrderAndRefusesWhenUsedUp) {
    SmaBench bench;
    EXPECT_EQ(refusal([&] { bench.attach(1, 0, {"abc"}); }), "Invalid SMA parameter");
    EXPECT_EQ(bench.pool->count, 1u) << "a refused argument uses its object up";
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(bench.attach(1, 0, {"2"}).object, &bench.pool->items[i]);
    EXPECT_EQ(refusal([&] { bench.attach(1, 0, {"2"}); }), "no sma object is left: all 4 are in use");
    EXPECT_EQ(bench.pool->count, 4u) << "nothing taken past the end";
}

TEST(IndicatorRegistryTest, BuiltInsAndReplacement) {
    const std::size_t taken = smaPool.count;
    IndicatorRegistry registry;
    IndicatorHandler::registerAllIndicators(registry);
    ASSERT_EQ(registry.size(), 1u);
    ASSERT_TRUE(registry.contains("sma"));
    EXPECT_EQ(smaPool.count, taken) << "registering takes nothing";

    IndicatorPool<SMA, 1> other;
    IndicatorHandler::registerIndicator(registry, "sma", other);
    HFT::TableColumn& slot = HFT::symbolAccessArray[98];
    EXPECT_EQ(registry.at("sma")(HFT::symbolAccessArray, 1, slot, 0, {"3"}).object, &other.items[0])
        << "a second registration replaces the first";
    EXPECT_EQ(smaPool.count, taken);
}

}  // namespace
