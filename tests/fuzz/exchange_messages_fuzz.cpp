// What the exchange clients read from their peers, without the network: the first byte
// chooses the REST depth snapshot's body (loaded into a real book), a depth-stream message
// (its two update ids, then its levels through the Binance adapter, as the live stream feeds
// them) or a kline-stream message (the closed-candle filter). The trade client keeps every
// message unread; the normaliser's own target reads them. A refusal is an exception of the
// standard hierarchy, as the clients catch it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "book/exchange_adapter.h"
#include "book/market_data_handler.h"
#include "exchange/binance_sync.h"
#include "exchange/stream_clients.h"

namespace {

struct Rig {
    Book::MarketDataHandler handler;
    Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Rig() {
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        adapter->symbol = symbol;
        handler.register_adapter(std::move(adapter), symbol);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* const rig = new Rig;  // kept for the process: a book is large to build
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
            case 0:
                BinanceHandler::load_snapshot(rig->handler, rig->symbol, text);
                break;
            case 1:
                BinanceHandler::depth_update_ids(text);
                rig->handler.feed(Book::Exchange::Binance, rig->symbol, text.data(), text.size());
                break;
            default:
                BinanceHandler::closed_candle(text);
                break;
        }
    } catch (const std::exception&) {
    }
    rig->handler.get_or_create_book(Book::Exchange::Binance, rig->symbol)->clear();
    return 0;
}
