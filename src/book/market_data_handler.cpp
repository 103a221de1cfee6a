/*
 * Routes raw exchange bytes to the adapter keyed by (exchange, symbol). The adapter's sink calls
 * apply_delta, which enters each non-zero update into the book under the same key as a Limit
 * order. A book is made on first registration or fetch and kept for the handler's life. Keys hash
 * all 24 symbol bytes, then mix in the exchange.
 */
#include "book/market_data_handler.h"

#include <utility>

namespace Book {

std::size_t MarketDataHandler::KeyHash::operator()(const ExchangeSymbolKey& key) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // FNV-1a over every byte, those after the NUL included, to agree with Symbol's equality.
    for (char c : key.symbol.data) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    const std::uint64_t e = static_cast<std::uint8_t>(key.exchange);
    return e ^ (h + 0x9e3779b9ull + (e << 6) + (e >> 2));
}

MarketDataHandler::MarketDataHandler() {
    // Neither map allocates until its first entry.
    books.max_load_factor(1.0f);
    adapters.max_load_factor(1.0f);
}

MarketDataHandler::~MarketDataHandler() {
    // Adapters go first: their sinks hold this handler and write into its books.
    adapters.clear();
    books.clear();
}

OrderBook* MarketDataHandler::get_or_create_book(Exchange exchange, const Symbol& symbol) {
    const ExchangeSymbolKey key{exchange, symbol};
    auto it = books.find(key);
    // Books are held by pointer, so a rehash of the map leaves the returned pointer valid.
    if (it == books.end()) it = books.emplace(key, std::make_unique<OrderBook>(symbol, this)).first;
    return it->second.get();
}

void MarketDataHandler::register_adapter(std::unique_ptr<ExchangeAdapter> adapter, const Symbol& symbol) {
    const Exchange exchange = adapter->exchange;
    get_or_create_book(exchange, symbol);
    // The sink captures this; the handler owns the adapter, so the sink never outlives its target.
    adapter->sink = [this](const MarketDataMsg& update) { apply_delta(update); };
    adapters.insert_or_assign(ExchangeSymbolKey{exchange, symbol}, std::move(adapter));
}

void MarketDataHandler::feed(Exchange exchange, const Symbol& symbol, const char* data, unsigned long length) {
    auto it = adapters.find(ExchangeSymbolKey{exchange, symbol});
    if (it != adapters.end()) it->second->on_message(data, length);
}

void MarketDataHandler::apply_delta(const MarketDataMsg& update) {
    auto it = books.find(ExchangeSymbolKey{update.exchange, update.symbol});
    if (it == books.end() || update.quantity == 0) return;
    // Reusing applied_ lets its trade list keep its room from update to update.
    it->second->add_order(update.side, OrderType::Limit, update.price, update.quantity, update.exchange, applied_);
}

}  // namespace Book
