#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "book/exchange_adapter.h"
#include "book/order_book.h"

namespace Book {

// The order books and exchange adapters of one symbol slot, one of each per (exchange,
// symbol). Building a handler is cheap: a book (about 130 MiB of address space) is made
// only when its key is first registered or fetched. No lock: one thread at a time drives a
// handler, its adapters and its books. It is the listener of its books and ignores them.
class MarketDataHandler : public OrderBookCallbacks {
public:
    struct ExchangeSymbolKey {
        Exchange exchange;
        Symbol symbol;
    };
    struct KeyHash {
        std::size_t operator()(const ExchangeSymbolKey& key) const;
    };
    struct KeyEq {
        bool operator()(const ExchangeSymbolKey& a, const ExchangeSymbolKey& b) const {
            return a.exchange == b.exchange && a.symbol == b.symbol;
        }
    };

    MarketDataHandler();
    MarketDataHandler(const MarketDataHandler&) = delete;
    MarketDataHandler& operator=(const MarketDataHandler&) = delete;
    ~MarketDataHandler() override;

    void on_trade(const Trade&) override {}
    void on_bbo_update(const BBO&) override {}
    void on_order_added(const Order&) override {}
    void on_order_cancelled(const Order&) override {}
    void on_order_filled(const Order&) override {}

    // Never null; the book lives as long as the handler.
    OrderBook* get_or_create_book(Exchange exchange, const Symbol& symbol);

    // Keys the adapter by its exchange and symbol (which must be the adapter's own symbol),
    // creates the book if needed and points the adapter's sink at apply_delta. An adapter
    // already under the key is destroyed; the book and its orders stay.
    void register_adapter(std::unique_ptr<ExchangeAdapter> adapter, const Symbol& symbol);

    // Hands the bytes to the key's adapter; nothing happens without one.
    void feed(Exchange exchange, const Symbol& symbol, const char* data, unsigned long length);

    // Enters a non-zero level update into its book as one more Limit order (which may
    // trade); a zero quantity or a key without a book changes nothing.
    void apply_delta(const MarketDataMsg& update);

    // Adapters are declared after books so that they are destroyed first.
    std::unordered_map<ExchangeSymbolKey, std::unique_ptr<OrderBook>, KeyHash, KeyEq> books;
    std::unordered_map<ExchangeSymbolKey, std::unique_ptr<ExchangeAdapter>, KeyHash, KeyEq> adapters;

    // Serialises the threads that drive this handler; the handler never takes it itself.
    std::mutex mutex;

private:
    AddOrderResult applied_;  // kept from update to update, so that fills allocate nothing
};

}  // namespace Book
