// The exchange adapters of an order book: the first byte chooses the Binance depth-diff text
// (even) or the second exchange's binary depth packet (odd); the rest is the message, fed
// through a market-data handler into a real book, as the depth synchroniser feeds it. Every
// update must carry the adapter's exchange and symbol; the book starts empty for each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "book/exchange_adapter.h"
#include "book/market_data_handler.h"

namespace {

struct Rig {
    Book::MarketDataHandler handler;
    Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::BinanceAdapter* binance = nullptr;
    Book::ZerodhaAdapter* zerodha = nullptr;

    Rig() {
        auto b = std::make_unique<Book::BinanceAdapter>();
        b->symbol = symbol;
        binance = b.get();
        handler.register_adapter(std::move(b), symbol);
        auto z = std::make_unique<Book::ZerodhaAdapter>();
        z->symbol = symbol;
        zerodha = z.get();
        handler.register_adapter(std::move(z), symbol);
        // Checks every update on its way into the book.
        for (Book::ExchangeAdapter* adapter : {static_cast<Book::ExchangeAdapter*>(binance),
                                               static_cast<Book::ExchangeAdapter*>(zerodha)}) {
            adapter->sink = [this, adapter](const Book::MarketDataMsg& update) {
                if (update.kind != 1 || update.exchange != adapter->exchange || !(update.symbol == symbol)) std::abort();
                if (update.side != Book::Side::Buy && update.side != Book::Side::Sell) std::abort();
                handler.apply_delta(update);
            };
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* const rig = new Rig;  // kept for the process: a book is large to build
    if (size == 0) return 0;
    const Book::Exchange exchange = (data[0] & 1) ? Book::Exchange::Zerodha : Book::Exchange::Binance;
    rig->handler.feed(exchange, rig->symbol, reinterpret_cast<const char*>(data + 1), size - 1);
    for (auto& [key, book] : rig->handler.books) book->clear();
    return 0;
}
