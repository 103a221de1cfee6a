#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tick/object_pool.h"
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

// Builds an attached strategy's entry from (the slot array, ticks, the target table, the
// statement's argument texts); throws std::runtime_error on refusal.
using StrategyFactory = std::function<FastStrategy::StrategyEntry(
    std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t, HFT::TableColumn&,
    const std::vector<std::string>&)>;
using StrategyRegistry = std::unordered_map<std::string, StrategyFactory>;

// Filled by Quorvex::init, read by ENABLE STRATEGY; both on the caller's thread.
extern StrategyRegistry strategyRegistry;

// Stores under name a factory that takes its objects from pool (which must outlive the
// registry), replacing any factory of that name.
template <typename T, std::size_t N>
void registerStrategy(StrategyRegistry& registry, const std::string& name, StrategyPool<T, N>& pool) {
    registry[name] = [&pool, name](std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t ticks,
                                   HFT::TableColumn& table, const std::vector<std::string>& args) {
        T& object = takeFromPool(pool, name);
        object.setUp(ticks, table);  // taken for good from here on, even if refused below
        object.setArgument(readPositiveArgument(args));
        return FastStrategy::StrategyEntry{1, &object, &T::run, &T::get_result};
    };
}

// Registers "basic" over basicPool, then "again" over againPool.
void registerAllStrategy(StrategyRegistry& registry);

}  // namespace StrategyHandler

extern StrategyPool<BASIC, kBuiltInPoolSize> basicPool;
extern StrategyPool<AGAIN, kBuiltInPoolSize> againPool;
