#pragma once

#include <string>

#include "statements/statements.h"

// The executors that attach indicators and strategies to an HFT table's slot and list a
// slot's indicators. They run on the caller's thread, beside a packet parser that reads the
// slot: an entry is written whole, then its name, then the count that covers it is raised
// with release order. A refusal changes nothing in the slot, its name maps or the registries
// (a factory refused on its argument has used up one pool object). Each throws
// std::runtime_error with the statement's error text; the statement stays its owner's.

namespace IndicatorHandler {

// ADD INDICATOR: checks, in order, that the name (lower-cased) was in "./fastindicator" at
// start-up, the symbol is 0 to 99, the slot holds a table, the column is not above the
// table's column count, the name is not attached yet, fewer than 127 are attached and a
// factory is registered; then builds the entry and publishes it.
void parsingAddIndicator(const AddIndicatorOnTableStatement& statement);

// FETCH INDICATOR: "{" then "\"name\": index" per attached indicator, ", " between, then "}".
std::string parsingFetchIndicatorStatement(const FetchIndicatorStatement& statement);

}  // namespace IndicatorHandler

namespace StrategyHandler {

// ENABLE STRATEGY: the checks of ADD INDICATOR without the column, against "./faststrategy"
// and the strategy registry.
void parsingAddStrategy(const AddStrategyOnTableStatement& statement);

}  // namespace StrategyHandler
