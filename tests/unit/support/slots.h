#pragma once

#include <mutex>

#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

// Puts slot id back to its state at load, appender included, for the tests that run after in
// the same process. No packet parser may be running on it.
inline void resetSlot(int id) {
    {
        std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
        batchWriterFileMap.erase(id);
    }
    auto& slot = HFT::symbolAccessArray[id];
    slot.ticks = -1;
    slot.tickCounter = 0;
    slot.symbol = -1;
    slot.columnCount = 0;
    slot.hasTop = 0;
    for (auto& word : slot.top) word = 0;
    for (auto& p : slot.precision) p = 0;
    for (auto& ring : slot.columns) ring = ColumnRing{};
    slot.indicatorCount = 0;
    slot.strategyCount = 0;
    for (auto& entry : slot.indicators) entry = FastIndicators::IndicatorEntry{};
    for (auto& entry : slot.strategies) entry = FastStrategy::StrategyEntry{};
}
