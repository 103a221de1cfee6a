/*
 * Executors for three Binance statements. Each one first checks the slot number and the exchange
 * symbol on the caller's thread, so a refusal throws before anything is registered or queued. It
 * then posts one task on HFTStorage::pool. The order-book statement also installs a Binance
 * adapter on the slot's market-data handler under its mutex; its task then runs a BinanceSync
 * against that handler. The trade and candle statements pass a prebuilt record to their stream
 * clients instead. Every task holds a ThreadStateRelease, so its OpenSSL thread state is freed
 * however the task ends.
 */
#include "exchange/binance_exchange_handler.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/engine_stop.h"
#include "base/text_format.h"
#include "base/thread_pool.h"
#include "book/exchange_adapter.h"
#include "exchange/binance_sync.h"
#include "exchange/stream_clients.h"
#include "exchange/tls_connection.h"
#include "exchange/trade_packets.h"
#include "tick/symbol_slots.h"

namespace {

// A pool task's OpenSSL thread state is freed when the task ends, however it ends.
struct ThreadStateRelease {
    ~ThreadStateRelease() { ExchangeNet::release_thread_state(); }
};

}  // namespace

namespace BinanceExchangeHandler {

namespace {

constexpr const char* kBadSymbol = "the binance symbol must be letters, digits, '.', '_' or '-'";

// The refusals every subscription shares; the slot n when it holds a table.
HFT::TableColumn& subscribed_slot(std::int64_t n) {
    if (n < 0) throw std::runtime_error("the symbol cannot be less than 0");
    // Valid slots run from 0 to 99; for example, n = 100 gets this refusal.
    if (n > 99) throw std::runtime_error(formatText("the symbol {} is greater than the max limit \n", n));
    HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<std::size_t>(n)];
    // A symbol of -1 marks a slot with no table, so subscribing to it is refused.
    if (slot.symbol.load(std::memory_order_acquire) == -1)
        throw std::runtime_error("no table with symbol " + std::to_string(n) + " exist");
    return slot;
}

// The record every message of the stream is copied from; payload stays empty.
tradePackets::webSocketDataPacket stream_template(const std::string& symbol, std::int32_t kind, std::int64_t n) {
    tradePackets::webSocketDataPacket record;
    record.exchange = 1;
    record.symbol = symbol;
    // Copies exactly sizeof bookSymbol bytes of the book symbol's fixed array.
    std::memcpy(record.bookSymbol, Book::Symbol::from_text(symbol).data, sizeof record.bookSymbol);
    record.kind = kind;
    record.symbolIndex = n;
    return record;
}

}  // namespace

void handle_binance_order_book_parsing(const BinanceOrderBookStatement& statement) {
    const std::string text = statement.exchangeSymbol;
    const std::int64_t n = statement.tableSymbol;
    HFT::TableColumn& slot = subscribed_slot(n);
    // The symbol goes into a request target and a stream name.
    if (!BinanceHandler::stream_name(text)) throw std::runtime_error(kBadSymbol);

    const Book::Symbol symbol = Book::Symbol::from_text(text);
    // The adapter is built only after every check has passed, so a refused statement leaves the
    // slot untouched.
    auto adapter = std::make_unique<Book::BinanceAdapter>();
    adapter->symbol = symbol;
    {
        // An earlier task's stream thread may be inside this handler.
        std::lock_guard lock(slot.marketData.mutex);
        slot.bookSymbol = symbol;
        slot.marketData.register_adapter(std::move(adapter), symbol);
    }
    // Captures n and the symbol by value rather than the slot reference, and looks up the slot's
    // handler again on the pool thread. The copied stop token lets the sync end when the engine
    // exits.
    HFTStorage::pool.enqueue([n, symbol, engine_stop = engineStopToken()] {
        BinanceHandler::BinanceSync sync(&HFT::symbolAccessArray[static_cast<std::size_t>(n)].marketData, symbol);
        sync.engine_stop = engine_stop;
        // Because it is declared after sync, it is destroyed before sync's destructor runs.
        ThreadStateRelease release;
        sync.run();
    });
}

void handle_binance_live_orders(const Binance_LIVE_Orders_Statement& statement) {
    const std::string symbol = statement.exchangeSymbol;
    const std::int64_t n = statement.tableSymbol;
    subscribed_slot(n);
    if (!BinanceHandler::stream_name(symbol)) throw std::runtime_error(kBadSymbol);
    // Kind 1 marks trade records; the OHLC task uses kind 2. The record is built here on the
    // caller's thread and moved into the task.
    HFTStorage::pool.enqueue([record = stream_template(symbol, 1, n), engine_stop = engineStopToken()] {
        ThreadStateRelease release;
        BinanceHandler::BinanceTradeSync::run(record, engine_stop);
    });
}

void handle_binance_ohlc(const Binance_LIVE_OHLC_STATEMENT& statement) {
    const std::string symbol = statement.exchangeSymbol;
    // Kept non-const so it can be moved into the task's capture.
    std::string interval = statement.interval;
    const std::int64_t n = statement.tableSymbol;
    subscribed_slot(n);
    if (!BinanceHandler::stream_name(symbol)) throw std::runtime_error(kBadSymbol);
    if (!BinanceHandler::stream_name(interval))
        throw std::runtime_error("the candle interval must be letters, digits, '.', '_' or '-'");
    // The lambda is mutable, so the captured record and interval are not const inside the task.
    HFTStorage::pool.enqueue([record = stream_template(symbol, 2, n), interval = std::move(interval),
                              engine_stop = engineStopToken()]() mutable {
        ThreadStateRelease release;
        BinanceHandler::BinanceOHLCSync::run(record, interval, engine_stop);
    });
}

}  // namespace BinanceExchangeHandler
