#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tick/object_pool.h"
#include "tick/plug_in_registry.h"
#include "tick/symbol_slots.h"

// The built-in threshold strategy "basic": every ticks-th call it fires when the table's
// first attached indicator answers above the threshold. Set up by its factory on the caller's
// thread before its entry is published; run and get_result then run on the packet parser
// thread, where the indicator it reads runs too.
struct alignas(64) BASIC {
    std::int64_t ticks = 0;    // evaluation period in calls
    std::int64_t counter = 0;  // calls since the last evaluation
    std::int64_t threshold = 0;
    HFT::TableColumn* table = nullptr;  // whose indicator entry 0 is read

    static void run(void* object);  // does nothing
    // False on the calls between evaluations, and while the table has no indicator.
    static bool get_result(void* object);
    bool evaluate();

    void setUp(std::int64_t tickPeriod, HFT::TableColumn& target);
    // Also writes "basic strategy window Window set to: " value "\n" to standard output.
    void setArgument(std::int64_t value);
};

// "again": the same strategy with a pool of its own.
struct alignas(64) AGAIN : BASIC {
    static void run(void* object);
    static bool get_result(void* object);
};

namespace StrategyHandler {

// A strategy's factory is told nothing more: a strategy reads the table's first indicator.
using StrategyRegistry = PlugInRegistry<FastStrategy::StrategyEntry>::Map;

// Filled by Quorvex::init, read by ENABLE STRATEGY; both on the caller's thread.
extern StrategyRegistry strategyRegistry;

// Stores under name a factory over pool (PlugInRegistry::add).
template <typename T, std::size_t N>
void registerStrategy(StrategyRegistry& registry, const std::string& name, StrategyPool<T, N>& pool) {
    PlugInRegistry<FastStrategy::StrategyEntry>::add(registry, name, pool);
}

// Registers "basic" over basicPool, then "again" over againPool.
void registerAllStrategy(StrategyRegistry& registry);

}  // namespace StrategyHandler

extern StrategyPool<BASIC, kBuiltInPoolSize> basicPool;
extern StrategyPool<AGAIN, kBuiltInPoolSize> againPool;
