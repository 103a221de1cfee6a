#pragma once

#include <memory>

#include "language/statements.h"

// Executors of the SET BINANCE statements that start exchange subscriptions on the pool.
namespace BinanceExchangeHandler {

// SET BINANCE ORDER_BOOK ON SYMBOL n SYMBOL 'X', on the caller's thread: checks n (0 to 99,
// holding a table) and X (letters, digits, '.', '_', '-'; cut to 23 characters for the book),
// registers a Binance adapter for X on slot n's handler (under its mutex), sets the slot's
// bookSymbol and posts the synchronisation task (BinanceHandler::BinanceSync) on
// HFTStorage::pool. Throws std::runtime_error before anything changes when a check fails; the
// task's own failures are not reported to the statement. The task ends at the engine's exit.
void handle_binance_order_book_parsing(const std::unique_ptr<BinanceOrderBookStatement>& statement);

}  // namespace BinanceExchangeHandler
