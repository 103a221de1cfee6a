#include "tick/attach.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "base/text_format.h"
#include "storage/my_utility.h"
#include "tick/indicators.h"
#include "tick/plugin_folders.h"
#include "tick/strategies.h"
#include "tick/symbol_slots.h"

namespace {

constexpr std::int64_t kMaxAttached = HFT::kEntries - 1;  // the last entry stays empty

// A negative id is refused like one above 99, so no number indexes outside the slots.
HFT::TableColumn* slotOf(std::int64_t symbol) {
    if (symbol < 0 || symbol >= HFT::kSymbolSlots)
        throw std::runtime_error(formatText("the symbol {} is greater than the max limit \n", symbol));
    HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<std::size_t>(symbol)];
    return slot.symbol.load(std::memory_order_acquire) == -1 ? nullptr : &slot;
}

HFT::TableColumn& tableOf(std::int64_t symbol) {
    HFT::TableColumn* slot = slotOf(symbol);
    if (slot == nullptr) throw std::runtime_error("no table with this symbol exist\n");
    return *slot;
}

// The checks both attach statements share, after the name and the slot: the name is free
// in the slot and the slot has room.
void checkRoom(const std::unordered_map<std::string, std::int64_t>& names, const std::string& name,
               const std::atomic<std::int64_t>& count) {
    if (names.contains(name)) throw std::runtime_error(formatText("the indiator with name {} already exist", name));
    if (count.load(std::memory_order_relaxed) + 1 > kMaxAttached)
        throw std::runtime_error("no of indicator exceeds the limit");
}

}  // namespace

namespace IndicatorHandler {

void parsingAddIndicator(const AddIndicatorOnTableStatement& statement) {
    const std::string name = MyUtility::to_lower(statement.indicatorName);
    if (!HFT::InitalStorage::Indicators.contains(name))
        throw std::runtime_error(formatText("the indicator with name {} does not exist", name));
    HFT::TableColumn& slot = tableOf(statement.symbol);
    const std::int64_t column = statement.columnNo;
    const std::int32_t columns = slot.columnCount.load(std::memory_order_acquire);
    if (column > columns)
        throw std::runtime_error(formatText("there is only {} columns but you give the no {}", columns, column));
    checkRoom(slot.indicatorSlots, name, slot.indicatorCount);
    const auto factory = indicatorRegistry.find(name);
    if (factory == indicatorRegistry.end()) throw std::runtime_error("Indicator not registered: " + name);
    const FastIndicators::IndicatorEntry entry =
        factory->second(HFT::symbolAccessArray, statement.ticks, slot, column, statement.args);

    const std::int64_t k = slot.indicatorCount.load(std::memory_order_relaxed);
    slot.indicators[k] = entry;
    slot.indicatorSlots[name] = k;
    slot.indicatorCount.store(k + 1, std::memory_order_release);
}

std::string parsingFetchIndicatorStatement(const FetchIndicatorStatement& statement) {
    const std::int64_t symbol = statement.symbol;
    const HFT::TableColumn* slot = slotOf(symbol);
    if (slot == nullptr) throw std::runtime_error(formatText("there is no table registerd with symbol {} \n", symbol));
    std::string text = "{";
    for (const auto& [name, index] : slot->indicatorSlots) {
        if (text.size() > 1) text += ", ";
        text += "\"" + name + "\": " + std::to_string(index);
    }
    return text + "}";
}

}  // namespace IndicatorHandler

namespace StrategyHandler {

void parsingAddStrategy(const AddStrategyOnTableStatement& statement) {
    const std::string name = MyUtility::to_lower(statement.strategyName);
    if (!HFT::InitalStorage::Strategy.contains(name))
        throw std::runtime_error(formatText("the strategy with name {} does not exist", name));
    HFT::TableColumn& slot = tableOf(statement.symbol);
    checkRoom(slot.strategySlots, name, slot.strategyCount);
    const auto factory = strategyRegistry.find(name);
    if (factory == strategyRegistry.end()) throw std::runtime_error("strategy not registered: " + name);
    const FastStrategy::StrategyEntry entry = factory->second(HFT::symbolAccessArray, statement.ticks, slot, statement.args);

    const std::int64_t k = slot.strategyCount.load(std::memory_order_relaxed);
    slot.strategies[k] = entry;
    slot.strategySlots[name] = k;
    try {
        slot.strategyNames[k] = name;
    } catch (...) {
        slot.strategySlots.erase(name);  // no name may point at an entry that is not counted
        throw;
    }
    slot.strategyCount.store(k + 1, std::memory_order_release);
}

}  // namespace StrategyHandler
