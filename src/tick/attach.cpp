#include "tick/attach.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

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

// What an attach statement needs of its kind: its texts, where its names were found at
// start-up, its registry and the parts of the slot it fills.
template <typename Registry, typename Entry>
struct AttachKind {
    const char* unknown;       // the name was not found at start-up; "{}" is the name
    const char* unregistered;  // no factory under the name; the name follows
    const HFT::InitalStorage::PluginMap& found;
    const Registry& registry;
    Entry (HFT::TableColumn::*entries)[HFT::kEntries];
    std::unordered_map<std::string, std::int64_t> HFT::TableColumn::*names;
    std::atomic<std::int64_t> HFT::TableColumn::*count;
    std::unordered_map<std::int64_t, std::string> HFT::TableColumn::*namesByEntry;  // null: none kept
};

// Spelled out: clang 14, which builds the fuzz targets, deduces no aggregate's arguments.
constexpr AttachKind<IndicatorHandler::IndicatorRegistry, FastIndicators::IndicatorEntry> indicatorKind{
    "the indicator with name {} does not exist", "Indicator not registered: ", HFT::InitalStorage::Indicators,
    IndicatorHandler::indicatorRegistry, &HFT::TableColumn::indicators, &HFT::TableColumn::indicatorSlots,
    &HFT::TableColumn::indicatorCount, nullptr};
constexpr AttachKind<StrategyHandler::StrategyRegistry, FastStrategy::StrategyEntry> strategyKind{
    "the strategy with name {} does not exist", "strategy not registered: ", HFT::InitalStorage::Strategy,
    StrategyHandler::strategyRegistry, &HFT::TableColumn::strategies, &HFT::TableColumn::strategySlots,
    &HFT::TableColumn::strategyCount, &HFT::TableColumn::strategyNames};

// An indicator's column may not lie above the table's column count.
void checkColumn(const HFT::TableColumn& slot, std::int64_t column) {
    const std::int32_t columns = slot.columnCount.load(std::memory_order_acquire);
    if (column > columns)
        throw std::runtime_error(formatText("there is only {} columns but you give the no {}", columns, column));
}

// Both attach statements, in order: the name (lower-cased) was found at start-up, the slot
// holds a table, an indicator's column fits it, the name is free in the slot and the slot has
// room (the same texts for both kinds), a factory is registered; then build the entry and
// publish it. column is empty for a strategy; an indicator's goes to its factory.
template <typename Registry, typename Entry, typename Statement, typename... Column>
void attach(const AttachKind<Registry, Entry>& kind, const std::string& givenName, const Statement& statement,
            Column... column) {
    const std::string name = MyUtility::to_lower(givenName);
    if (!kind.found.contains(name)) throw std::runtime_error(formatText(kind.unknown, name));
    HFT::TableColumn& slot = tableOf(statement.symbol);
    (checkColumn(slot, column), ...);
    auto& names = slot.*kind.names;
    std::atomic<std::int64_t>& count = slot.*kind.count;
    if (names.contains(name)) throw std::runtime_error(formatText("the indiator with name {} already exist", name));
    if (count.load(std::memory_order_relaxed) + 1 > kMaxAttached)
        throw std::runtime_error("no of indicator exceeds the limit");
    const auto factory = kind.registry.find(name);
    if (factory == kind.registry.end()) throw std::runtime_error(kind.unregistered + name);
    const Entry entry = factory->second(HFT::symbolAccessArray, statement.ticks, slot, column..., statement.args);

    const std::int64_t k = count.load(std::memory_order_relaxed);
    (slot.*kind.entries)[k] = entry;
    names[name] = k;
    if (kind.namesByEntry != nullptr) {
        try {
            (slot.*kind.namesByEntry)[k] = name;
        } catch (...) {
            names.erase(name);  // no name may point at an entry that is not counted
            throw;
        }
    }
    count.store(k + 1, std::memory_order_release);
}

}  // namespace

namespace IndicatorHandler {

void parsingAddIndicator(const AddIndicatorOnTableStatement& statement) {
    attach(indicatorKind, statement.indicatorName, statement, statement.columnNo);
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
    attach(strategyKind, statement.strategyName, statement);
}

}  // namespace StrategyHandler
