#pragma once

#include <cstdint>
#include <functional>

#include "book/order_book.h"

// Adapters turn one exchange's depth messages into price-level updates. The formats they
// read are described in doc/exchange_frames.md.
namespace Book {

// One price-level update, built zero-filled by an adapter.
struct MarketDataMsg {
    std::uint8_t kind;  // always 1, a price-level update
    Side side;          // Buy for a bid level, Sell for an ask level
    std::int64_t price;
    std::int64_t quantity;
    std::int64_t timestamp;
    std::uint64_t sequence;  // the exchange's update id, or the adapter's message count
    Exchange exchange;
    Symbol symbol;
};

class ExchangeAdapter {
public:
    explicit ExchangeAdapter(Exchange exchange_) : exchange(exchange_) {}
    virtual ~ExchangeAdapter() = default;
    ExchangeAdapter(const ExchangeAdapter&) = delete;
    ExchangeAdapter& operator=(const ExchangeAdapter&) = delete;

    // Parses one message of length bytes (no terminating NUL is needed or read) and hands
    // each update to the sink, when one is set.
    virtual void on_message(const char* data, unsigned long length) = 0;

    Exchange exchange;
    std::function<void(const MarketDataMsg&)> sink;
};

// Reads the Binance depth-diff text (compact JSON) by scanning for its keys.
class BinanceAdapter : public ExchangeAdapter {
public:
    BinanceAdapter() : ExchangeAdapter(Exchange::Binance) {}
    void on_message(const char* data, unsigned long length) override;

    void parse_side(const char* data, unsigned long length, const char* pattern, Side side,
                    std::uint64_t sequence);
    void emit_level(const char* price_text, const char* quantity_text, Side side, std::uint64_t sequence);

    Symbol symbol{};  // set by the creator to the symbol it registers the adapter under
    std::uint64_t message_count = 0;
};

// Reads the second exchange's binary depth packet.
class ZerodhaAdapter : public ExchangeAdapter {
public:
    ZerodhaAdapter() : ExchangeAdapter(Exchange::Zerodha) {}
    void on_message(const char* data, unsigned long length) override;

    Symbol symbol{};
    std::uint64_t message_count = 0;  // packets long enough to read
};

}  // namespace Book
