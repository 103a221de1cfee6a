#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tick/object_pool.h"
#include "tick/plug_in_registry.h"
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

// An indicator's factory is also told the column it watches.
using IndicatorRegistry = PlugInRegistry<FastIndicators::IndicatorEntry, std::int64_t>::Map;

// Filled by Quorvex::init, read by ADD INDICATOR; both on the caller's thread.
extern IndicatorRegistry indicatorRegistry;

// Stores under name a factory over pool (PlugInRegistry::add). T offers setUp, setArgument,
// run and get_result as SMA does.
template <typename T, std::size_t N>
void registerIndicator(IndicatorRegistry& registry, const std::string& name, IndicatorPool<T, N>& pool) {
    PlugInRegistry<FastIndicators::IndicatorEntry, std::int64_t>::add(registry, name, pool);
}

// Registers "sma" over smaPool.
void registerAllIndicators(IndicatorRegistry& registry);

}  // namespace IndicatorHandler

extern IndicatorPool<SMA, kBuiltInPoolSize> smaPool;
