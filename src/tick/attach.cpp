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

// What an attach statement needs of its kind. The two differ in their texts, their folder
// names and registry, the parts of the slot they fill, the indicator's column (checked, then
// handed to the factory) and the strategy's name kept by entry.
struct IndicatorAttach {
    using Statement = AddIndicatorOnTableStatement;
    static constexpr const char* kUnknown = "the indicator with name {} does not exist";
    static constexpr const char* kUnregistered = "Indicator not registered: ";
    static constexpr auto kEntries = &HFT::TableColumn::indicators;
    static constexpr auto kNames = &HFT::TableColumn::indicatorSlots;
    static constexpr auto kCount = &HFT::TableColumn::indicatorCount;
    static const std::string& name(const Statement& statement) { return statement.indicatorName; }
    static const HFT::InitalStorage::PluginMap& found() { return HFT::InitalStorage::Indicators; }
    static const IndicatorHandler::IndicatorRegistry& registry() { return IndicatorHandler::indicatorRegistry; }

    static void check(const HFT::TableColumn& slot, const Statement& statement) {
        const std::int64_t column = statement.columnNo;
        const std::int32_t columns = slot.columnCount.load(std::memory_order_acquire);
        if (column > columns)
            throw std::runtime_error(formatText("there is only {} columns but you give the no {}", columns, column));
    }
    static FastIndicators::IndicatorEntry build(const IndicatorHandler::IndicatorFactory& factory,
                                                HFT::TableColumn& slot, const Statement& statement) {
        return factory(HFT::symbolAccessArray, statement.ticks, slot, statement.columnNo, statement.args);
    }
    static void keepName(HFT::TableColumn&, std::int64_t, const std::string&) {}
};

struct StrategyAttach {
    using Statement = AddStrategyOnTableStatement;
    static constexpr const char* kUnknown = "the strategy with name {} does not exist";
    static constexpr const char* kUnregistered = "strategy not registered: ";
    static constexpr auto kEntries = &HFT::TableColumn::strategies;
    static constexpr auto kNames = &HFT::TableColumn::strategySlots;
    static constexpr auto kCount = &HFT::TableColumn::strategyCount;
    static const std::string& name(const Statement& statement) { return statement.strategyName; }
    static const HFT::InitalStorage::PluginMap& found() { return HFT::InitalStorage::Strategy; }
    static const StrategyHandler::StrategyRegistry& registry() { return StrategyHandler::strategyRegistry; }

    static void check(const HFT::TableColumn&, const Statement&) {}
    static FastStrategy::StrategyEntry build(const StrategyHandler::StrategyFactory& factory, HFT::TableColumn& slot,
                                             const Statement& statement) {
        return factory(HFT::symbolAccessArray, statement.ticks, slot, statement.args);
    }
    static void keepName(HFT::TableColumn& slot, std::int64_t k, const std::string& name) {
        try {
            slot.strategyNames[k] = name;
        } catch (...) {
            slot.strategySlots.erase(name);  // no name may point at an entry that is not counted
            throw;
        }
    }
};

// The steps of both attach statements, in order: the name (lower-cased) was found at start-up,
// the slot holds a table, the kind's own check, the name is free in the slot and the slot has
// room (with the same texts for both kinds), a factory is registered; then build the entry
// and publish it.
template <typename Kind>
void attach(const typename Kind::Statement& statement) {
    const std::string name = MyUtility::to_lower(Kind::name(statement));
    if (!Kind::found().contains(name)) throw std::runtime_error(formatText(Kind::kUnknown, name));
    HFT::TableColumn& slot = tableOf(statement.symbol);
    Kind::check(slot, statement);
    auto& names = slot.*Kind::kNames;
    std::atomic<std::int64_t>& count = slot.*Kind::kCount;
    if (names.contains(name)) throw std::runtime_error(formatText("the indiator with name {} already exist", name));
    if (count.load(std::memory_order_relaxed) + 1 > kMaxAttached)
        throw std::runtime_error("no of indicator exceeds the limit");
    const auto factory = Kind::registry().find(name);
    if (factory == Kind::registry().end()) throw std::runtime_error(Kind::kUnregistered + name);
    const auto entry = Kind::build(factory->second, slot, statement);

    const std::int64_t k = count.load(std::memory_order_relaxed);
    (slot.*Kind::kEntries)[k] = entry;
    names[name] = k;
    Kind::keepName(slot, k, name);
    count.store(k + 1, std::memory_order_release);
}

}  // namespace

namespace IndicatorHandler {

void parsingAddIndicator(std::unique_ptr<AddIndicatorOnTableStatement>&& statement) {
    attach<IndicatorAttach>(*statement);
}

std::string parsingFetchIndicatorStatement(std::unique_ptr<FetchIndicatorStatement>&& statement) {
    const std::int64_t symbol = statement->symbol;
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

void parsingAddStrategy(std::unique_ptr<AddStrategyOnTableStatement>&& statement) {
    attach<StrategyAttach>(*statement);
}

}  // namespace StrategyHandler
