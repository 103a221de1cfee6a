#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tick/object_pool.h"
#include "tick/symbol_slots.h"

// Values a ring keeps before the latest: the furthest back a window may reach.
constexpr std::int64_t kMaxSmaReach = 255;

// Simple moving average of one column, the built-in indicator "sma". Set up by its factory on
// the caller's thread before its entry is published; from then on run and get_result are
// called on the packet parser thread only, which is also the only writer of the ring it reads.
struct alignas(64) SMA {
    std::int64_t sum = 0;          // of the values now in the window
    std::int64_t ticks = 0;        // update period in accepted frames
    std::int64_t tickCounter = 0;  // frames since the last update
    std::int64_t period = 0;       // window length in values, 1 to kMaxSmaReach
    std::int64_t filled = 0;       // values now in the window, at most period
    std::int64_t column = 0;
    const ColumnRing* ring = nullptr;  // the watched column's ring; null: never updates

    // Once per accepted frame: every ticks-th frame the column's latest value enters the
    // window, and once the window is full the value that entered period updates earlier
    // (period * ticks appends back) leaves it.
    static void run(void* object);
    // The window's average, truncated toward zero; 0 while the window is empty.
    static std::int64_t get_result(void* object);

    // The factory's steps 2 and 4. A window that spans more frames (period * ticks) than a
    // ring keeps would read values the ring no longer has: refused with std::runtime_error.
    void setUp(std::int64_t tickPeriod, HFT::TableColumn& table, std::int64_t watched);
    void setArgument(std::int64_t value);
};

namespace IndicatorHandler {

// Builds an attached indicator's entry from (the slot array, ticks, the target table, the
// watched column, the statement's argument texts); throws std::runtime_error on refusal.
using IndicatorFactory = std::function<FastIndicators::IndicatorEntry(
    std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t, HFT::TableColumn&, std::int64_t,
    const std::vector<std::string>&)>;
using IndicatorRegistry = std::unordered_map<std::string, IndicatorFactory>;

// Filled by Quorvex::init, read by ADD INDICATOR; both on the caller's thread.
extern IndicatorRegistry indicatorRegistry;

// Stores under name a factory that takes its objects from pool (which must outlive the
// registry), replacing any factory of that name. T offers setUp, setArgument, run and
// get_result as SMA does.
template <typename T, std::size_t N>
void registerIndicator(IndicatorRegistry& registry, const std::string& name, IndicatorPool<T, N>& pool) {
    registry[name] = [&pool, name](std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t ticks,
                                   HFT::TableColumn& table, std::int64_t column,
                                   const std::vector<std::string>& args) {
        T& object = takeFromPool(pool, name);
        object.setUp(ticks, table, column);  // taken for good from here on, even if refused below
        object.setArgument(readPositiveArgument(args));
        return FastIndicators::IndicatorEntry{1, &object, &T::run, &T::get_result};
    };
}

// Registers "sma" over smaPool.
void registerAllIndicators(IndicatorRegistry& registry);

}  // namespace IndicatorHandler

extern IndicatorPool<SMA, kBuiltInPoolSize> smaPool;
