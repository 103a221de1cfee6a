#include "exchange/binance_exchange_handler.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "book/exchange_adapter.h"
#include "exchange/binance_sync.h"
#include "frontdoor/shutdown.h"
#include "frontdoor/thread_pool.h"
#include "language/text_format.h"
#include "tick/symbol_slots.h"

namespace BinanceExchangeHandler {

namespace {

// The symbol goes into a request target and a stream name: only what an exchange symbol
// holds may pass, so no statement text can change either.
bool exchange_symbol(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

void handle_binance_order_book_parsing(const std::unique_ptr<BinanceOrderBookStatement>& statement) {
    const std::string text = statement->exchangeSymbol;
    const std::int64_t n = statement->tableSymbol;
    if (n < 0) throw std::runtime_error("the symbol cannot be less than 0");
    if (n > 99) throw std::runtime_error(formatText("the symbol {} is greater than the max limit \n", n));
    HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<std::size_t>(n)];
    if (slot.symbol.load(std::memory_order_acquire) == -1)
        throw std::runtime_error("no table with symbol " + std::to_string(n) + " exist");
    if (!exchange_symbol(text))
        throw std::runtime_error("the binance symbol must be letters, digits, '.', '_' or '-'");

    const Book::Symbol symbol = Book::Symbol::from_text(text);
    auto adapter = std::make_unique<Book::BinanceAdapter>();
    adapter->symbol = symbol;
    {
        // An earlier task's stream thread may be inside this handler.
        std::lock_guard lock(slot.marketData.mutex);
        slot.bookSymbol = symbol;
        slot.marketData.register_adapter(std::move(adapter), symbol);
    }
    HFTStorage::pool.enqueue([n, symbol, engine_stop = engineStopToken()] {
        BinanceHandler::BinanceSync sync(&HFT::symbolAccessArray[static_cast<std::size_t>(n)].marketData, symbol);
        sync.engine_stop = engine_stop;
        sync.run();
    });
}

}  // namespace BinanceExchangeHandler
