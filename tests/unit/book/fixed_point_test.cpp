/*
 * Checks Book::fixed_point against a table of doubles: each one is scaled by 1e8 and rounded to
 * the listed int64, or else it yields no value when the result would leave the int64 range or the
 * input is not finite. SCOPED_TRACE tags every failure with the case's reason.
 */
#include "book/fixed_point.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

// One row of the table; a fixed of nullopt means fixed_point must refuse the value.
struct Case {
    const char* why;
    double value;
    std::optional<std::int64_t> fixed;
};

TEST(FixedPoint, RoundingAndRangeEdges) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The edge rows pair each last value that converts with the next double past it, so one step
    // either way is tested at both ends of the range.
    const Case cases[] = {
        {"zero", 0.0, 0},
        {"minus zero", -0.0, 0},
        {"one unit", 1e-8, 1},
        {"0.29 x 1e8 lies just below 29000000; the half unit rounds it up", 0.29, 29000000},
        {"half a unit rounds up", 5e-9, 1},
        {"just under half a unit rounds down", 4.9e-9, 0},
        {"a negative value goes toward zero after the half unit", -1.0, -99999999},
        {"minus half a unit is 0", -5e-9, 0},
        {"the largest value whose scaled value is below 2^63", 92233720368.547745, 9223372036854774784},
        {"the next double scales to 2^63: out of range", 92233720368.54776, std::nullopt},
        {"the smallest value that scales to -2^63 itself", -92233720368.54776, std::numeric_limits<std::int64_t>::min()},
        {"the next double below scales past -2^63", -92233720368.547775, std::nullopt},
        {"far beyond int64", 1e300, std::nullopt},
        {"infinity", inf, std::nullopt},
        {"minus infinity", -inf, std::nullopt},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Comparing two optionals checks presence as well as value, so a refusal where a number
        // was expected fails too, and the reverse.
        EXPECT_EQ(Book::fixed_point(c.value), c.fixed);
    }
}

}  // namespace
