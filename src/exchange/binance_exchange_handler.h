#pragma once

#include "statements/statements.h"

// Executors of the SET BINANCE statements that start exchange subscriptions on the pool.
namespace BinanceExchangeHandler {

// SET BINANCE ORDER_BOOK ON SYMBOL n SYMBOL 'X', on the caller's thread: checks n (0 to 99,
// holding a table) and X (letters, digits, '.', '_', '-'; cut to 23 characters for the book),
// registers a Binance adapter for X on slot n's handler (under its mutex), sets the slot's
// bookSymbol and posts the synchronisation task (BinanceHandler::BinanceSync) on
// HFTStorage::pool. Throws std::runtime_error before anything changes when a check fails; the
// task's own failures are not reported to the statement. The task ends at the engine's exit.
void handle_binance_order_book_parsing(const BinanceOrderBookStatement& statement);

// SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL n SYMBOL 'X' and SET BINANCE DATA FEED OHLC
// 'interval' ON SYMBOL n SYMBOL 'X', on the caller's thread: the same checks of n and X (and
// of the interval, the same characters), then one task on HFTStorage::pool that runs the trade
// or kline client (exchange/stream_clients.h) with a template record: exchange 1, X whole, X cut
// to 23 characters as the book symbol, kind 1 or 2, slot n. Throws std::runtime_error with
// nothing queued when a check fails; the task's own failures are not reported. The task ends
// when its stream does, or at the engine's exit.
void handle_binance_live_orders(const Binance_LIVE_Orders_Statement& statement);
void handle_binance_ohlc(const Binance_LIVE_OHLC_STATEMENT& statement);

}  // namespace BinanceExchangeHandler
