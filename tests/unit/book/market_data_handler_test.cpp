/*
 * Tests MarketDataHandler, which keys order books and adapters by exchange and symbol and routes
 * raw feed bytes through the adapter to the book for that key. The Handler fixture registers an
 * adapter for one symbol, then feeds it JSON depth diffs as text. update builds a ready message
 * for apply_delta. WatchedAdapter counts its own destruction and records how many books the
 * handler still held at that moment, which shows the order in which the handler tears down its
 * members.
 */
#include "book/market_data_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Book::Exchange;
using Book::Side;
using Book::Symbol;

// Prices and quantities are fixed point with 8 decimals, so E8 is one whole unit: the text "100"
// in a feed becomes 100 * E8.
constexpr std::int64_t E8 = 100000000;

struct Handler : ::testing::Test {
    Book::MarketDataHandler handler;
    const Symbol btc = Symbol::from_text("BTCUSDT");

    // The adapter's symbol is set before ownership moves into the handler, and the book is then
    // looked up under the same key, so the caller gets the book that this adapter fills.
    Book::OrderBook* register_binance() {
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        adapter->symbol = btc;
        handler.register_adapter(std::move(adapter), btc);
        return handler.get_or_create_book(Exchange::Binance, btc);
    }
    void feed(const std::string& text) { handler.feed(Exchange::Binance, btc, text.data(), text.size()); }
    Book::MarketDataMsg update(Side side, std::int64_t price, std::int64_t quantity) {
        // Value-initialised, so every field not set below is zero.
        Book::MarketDataMsg m{};
        m.kind = 1;
        m.side = side;
        m.price = price;
        m.quantity = quantity;
        m.exchange = Exchange::Binance;
        m.symbol = btc;
        return m;
    }
};

// Reports its destruction, and whether the handler's books were still there at that time.
struct WatchedAdapter : Book::ExchangeAdapter {
    // Holds references to the test's counters and a pointer to the handler, so all three must
    // outlive the adapter; each test that uses it declares them in an outer scope.
    WatchedAdapter(int& destroyed, const Book::MarketDataHandler* handler, std::size_t& books_then)
        : ExchangeAdapter(Exchange::Binance), destroyed_(destroyed), handler_(handler), books_then_(books_then) {}
    ~WatchedAdapter() override {
        ++destroyed_;
        // Runs while the handler is being destroyed, so this count shows whether its books still
        // existed when the adapters went.
        books_then_ = handler_->books.size();
    }
    void on_message(const char*, unsigned long) override {}
    int& destroyed_;
    const Book::MarketDataHandler* handler_;
    std::size_t& books_then_;
};

TEST_F(Handler, UnknownKeysChangeNothing) {
    const std::string text = R"({"u":1,"b":[["1","1"]]})";
    feed(text);
    // Neither call registers anything, so with no adapter and no book under the key both have
    // nowhere to deliver the data.
    handler.apply_delta(update(Side::Buy, E8, E8));
    EXPECT_TRUE(handler.books.empty()) << "neither feed nor apply_delta makes a book";
    EXPECT_TRUE(handler.adapters.empty());
}

TEST_F(Handler, DepthDiffsBecomeLimitOrders) {
    Book::OrderBook* book = register_binance();
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(handler.get_or_create_book(Exchange::Binance, btc), book) << "one book per key";
    EXPECT_EQ(book->callbacks, &handler);

    // Trace: the first diff rests bids of 5 at 100 and 1 at 99 and an ask of 2 at 101. The second
    // diff adds another 5 at 100 as a second order (10 in total, 2 orders), and its 0 at 99 is
    // skipped.
    feed(R"({"u":1,"b":[["100","5"],["99","1"]],"a":[["101","2"]]})");
    feed(R"({"u":2,"b":[["100","5"],["99","0"]],"a":[]})");
    const auto bids = book->bid_depth(5);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 100 * E8);
    EXPECT_EQ(bids[0].total_quantity, 10 * E8) << "an update adds to the level, it does not replace it";
    EXPECT_EQ(bids[0].order_count, 2);
    EXPECT_EQ(bids[1].total_quantity, E8) << "quantity 0 leaves the level as it was";

    // The bid at 101.5 crosses the ask of 2 at 101. It takes those 2 in one trade, and 1 of its 3
    // rests at 101.5, which is 10150000000 in fixed point.
    feed(R"({"u":3,"b":[["101.5","3"]]})");
    EXPECT_TRUE(book->ask_depth(5).empty()) << "a crossing bid trades instead of resting";
    EXPECT_EQ(book->bid_depth(1).at(0).price, 10150000000);
    EXPECT_EQ(book->bid_depth(1).at(0).total_quantity, E8);
    EXPECT_EQ(book->trade_count, 1u);
}

TEST_F(Handler, SecondAdapterReplacesTheFirstAndKeepsTheBook) {
    int destroyed = 0;
    std::size_t books_then = 0;
    // The watched adapter goes in first under the fixture's key, so the register_binance call
    // below replaces it and destroys it.
    handler.register_adapter(std::make_unique<WatchedAdapter>(destroyed, &handler, books_then), btc);
    Book::OrderBook* book = handler.get_or_create_book(Exchange::Binance, btc);
    // A resting ask placed before the replacement shows that the book, not just its pointer,
    // survives it.
    handler.apply_delta(update(Side::Sell, 5 * E8, E8));
    register_binance();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(handler.adapters.size(), 1u);
    EXPECT_EQ(handler.get_or_create_book(Exchange::Binance, btc), book);
    EXPECT_EQ(book->ask_depth(1).size(), 1u);
}

TEST(HandlerLifetime, AdaptersGoBeforeBooks) {
    int destroyed = 0;
    std::size_t books_then = 0;
    {
        Book::MarketDataHandler handler;
        const Symbol s = Symbol::from_text("X");
        // register_adapter alone creates the book for its key, since nothing else here does; the
        // test expects that one book to outlive the adapter.
        handler.register_adapter(std::make_unique<WatchedAdapter>(destroyed, &handler, books_then), s);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(books_then, 1u);
}

TEST_F(Handler, KeysDifferByExchangeAndByEverySymbolByte) {
    Symbol padded = btc;
    // Byte 20 lies past the text and its terminator, yet the key still differs, so books are keyed
    // on the whole symbol array.
    padded.data[20] = 'z';  // after the terminating NUL
    Book::OrderBook* a = handler.get_or_create_book(Exchange::Binance, btc);
    EXPECT_NE(handler.get_or_create_book(Exchange::Binance, padded), a);
    EXPECT_NE(handler.get_or_create_book(Exchange::Zerodha, btc), a);
    // The same symbol under another exchange and the padded symbol each get their own book,
    // alongside a.
    EXPECT_EQ(handler.books.size(), 3u);

    // A Zerodha adapter under its own key fills its own book only.
    auto z = std::make_unique<Book::ZerodhaAdapter>();
    z->symbol = btc;
    handler.register_adapter(std::move(z), btc);
    // Only bytes 47 and 51 are nonzero, one for quantity and one for price; the expected price
    // below is what the adapter turns that raw price into.
    std::string packet(68, '\0');
    packet[47] = 2;   // bid quantity 2
    packet[51] = 9;   // bid price 9
    handler.feed(Exchange::Zerodha, btc, packet.data(), packet.size());
    EXPECT_EQ(handler.get_or_create_book(Exchange::Zerodha, btc)->bid_depth(1).at(0).price, 9000000);
    // The book keyed under the fixture's exchange is untouched by the other exchange's packet.
    EXPECT_TRUE(a->bid_depth(1).empty());
}

TEST(HandlerCost, BuildingAHundredHandlersMakesNoBook) {
    // make_unique for an array value-initialises all 100 handlers, so this checks that merely
    // constructing a handler creates no book and no adapter.
    auto slots = std::make_unique<Book::MarketDataHandler[]>(100);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(slots[i].books.empty() && slots[i].adapters.empty());
}

}  // namespace
