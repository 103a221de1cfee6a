/*
 * Holds the built-in strategy pools and the registry, and BASIC's evaluation: setUp binds a table
 * and clears the counters, setArgument sets the threshold, and each evaluate call counts toward
 * the tick period.
 */
#include "tick/strategies.h"

#include <iostream>

#include "base/load_order.h"

StrategyPool<BASIC, kBuiltInPoolSize> basicPool QUORCORE_LOAD_B(11);
StrategyPool<AGAIN, kBuiltInPoolSize> againPool QUORCORE_LOAD_B(11);

namespace StrategyHandler {

StrategyRegistry strategyRegistry QUORCORE_LOAD_B(11);

void registerAllStrategy(StrategyRegistry& registry) {
    registerStrategy(registry, "basic", basicPool);
    registerStrategy(registry, "again", againPool);
}

}  // namespace StrategyHandler

void BASIC::setUp(std::int64_t tickPeriod, HFT::TableColumn& target) {
    ticks = tickPeriod;
    counter = 0;
    threshold = 0;
    table = &target;
}

void BASIC::setArgument(std::int64_t value) {
    threshold = value;
    std::cout << "basic strategy window Window set to: " << value << "\n";
}

bool BASIC::evaluate() {
    // With ticks 3, calls one and two return false; the third resets counter and evaluates.
    if (++counter != ticks) return false;
    counter = 0;
    // Entry 0 is whole once the count covers it; before that it is empty.
    if (table->indicatorCount.load(std::memory_order_acquire) == 0) return false;
    const FastIndicators::IndicatorEntry& first = table->indicators[0];
    // Strictly greater: an indicator answer equal to threshold does not fire.
    return first.get_result(first.object) > threshold;
}

void BASIC::run(void*) {}
bool BASIC::get_result(void* object) { return static_cast<BASIC*>(object)->evaluate(); }
void AGAIN::run(void*) {}
bool AGAIN::get_result(void* object) { return static_cast<AGAIN*>(object)->evaluate(); }
