/*
 * Tests the executor of a Binance order book statement. handle_binance_order_book_parsing checks
 * the table slot and the exchange symbol, then registers an adapter and a book in that slot's
 * market data and starts a task that asks the StandInTest exchange for a depth snapshot and opens
 * its depth stream. refusal turns each call into its thrown message, or "accepted" when nothing is
 * thrown, so accepted and refused cases compare alike. SetUp lays out two slots and leaves the
 * third without a table. TearDown waits for every connection to close, because tasks run on after
 * the statement returns.
 */
#include "exchange/binance_exchange_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "book/exchange_adapter.h"
#include "exchange/standin_fixture.h"
#include "support/refusal.h"
#include "tick/symbol_slots.h"

namespace {

using namespace std::chrono_literals;

// Slots these tests lay out; no other test uses them.
constexpr int kSlot = 93;
constexpr int kSecondSlot = 94;
// kEmptySlot is never laid out, so it gives the missing-table refusal an empty slot to find.
constexpr int kEmptySlot = 95;

// Fills only the table slot and the exchange symbol; every other field keeps its default.
std::unique_ptr<BinanceOrderBookStatement> statement(std::int64_t n, const std::string& symbol) {
    auto s = std::make_unique<BinanceOrderBookStatement>();
    s->tableSymbol = n;
    s->exchangeSymbol = symbol;
    return s;
}

// The inner ::refusal returns an empty text when the call returns normally.
std::string refusal(std::int64_t n, const std::string& symbol) {
    const std::string message =
        ::refusal([&] { BinanceExchangeHandler::handle_binance_order_book_parsing(*statement(n, symbol)); });
    return message.empty() ? "accepted" : message;
}

class OrderBookExecutor : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        HFT::symbolAccessArray[kSlot].publishLayout(kSlot, {}, false);
        HFT::symbolAccessArray[kSecondSlot].publishLayout(kSecondSlot, {}, false);
    }
    // Waits until every task's connections are gone, so no task outlives the test.
    void TearDown() override {
        // Polls for up to 10 s for every connection to close. The short sleep then gives finishing
        // task threads time to leave before StandInTest::TearDown removes the exchange they talk
        // to.
        EXPECT_TRUE(exchange->wait_until([&] { return exchange->live_count_locked() == 0; }, 10s));
        std::this_thread::sleep_for(100ms);
        StandInTest::TearDown();
    }
};

// Every refusal comes before anything is registered or sent. After all the cases, the slot has no
// adapter and the exchange has seen no request and no stream.
TEST_F(OrderBookExecutor, RefusalsChangeNothing) {
    const std::string bad_symbol = "the binance symbol must be letters, digits, '.', '_' or '-'";
    struct Case {
        std::int64_t n;
        std::string symbol;
        std::string message;
    };
    // Each bad symbol holds something the character rule refuses: '&' and '=', '/', a space, a
    // carriage return and line feed, or no character at all.
    const std::vector<Case> cases = {
        {-1, "BTCUSDT", "the symbol cannot be less than 0"},
        {100, "BTCUSDT", "the symbol 100 is greater than the max limit \n"},
        {kEmptySlot, "BTCUSDT", "no table with symbol 95 exist"},
        {kSlot, "BTC&limit=1", bad_symbol},
        {kSlot, "btc/../x", bad_symbol},
        {kSlot, "BTC USDT", bad_symbol},
        {kSlot, "BTC\r\nHost: x", bad_symbol},
        {kSlot, "", bad_symbol},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.n, c.symbol), c.message) << c.symbol;
    // The slot's market data mutex is taken as writers take it, so reading adapters is ordered
    // after any registration.
    std::lock_guard lock(HFT::symbolAccessArray[kSlot].marketData.mutex);
    EXPECT_TRUE(HFT::symbolAccessArray[kSlot].marketData.adapters.empty());
    EXPECT_TRUE(exchange->rest_requests().empty() && exchange->stream_targets().empty());
}

// The book key, the adapter, bookSymbol and both requests carry the first 23 characters.
TEST_F(OrderBookExecutor, ThirtyCharacterSymbolIsCutTo23) {
    // All thirty characters are allowed ones, so only the length rule acts. The stream target
    // lower-cases the 23 that are kept, giving abcdefghijklmnopqrstuvw.
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-_9";
    const std::string cut = thirty.substr(0, 23);
    // A snapshot at id 100 and a diff at 101 let the task go live. The stream then closes after
    // 300 ms so TearDown's wait can end.
    exchange->on_rest = [](const StandInExchange::Request&, int) {
        return StandInExchange::Reply{200, snapshotBody(100, {{"5", "1"}}, {})};
    };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(depthDiff(101, 101));
        std::this_thread::sleep_for(300ms);
        peer.close();
    };
    ASSERT_EQ(refusal(kSlot, thirty), "accepted");
    HFT::TableColumn& slot = HFT::symbolAccessArray[kSlot];
    const Book::Symbol symbol = Book::Symbol::from_text(cut);
    {
        std::lock_guard lock(slot.marketData.mutex);
        EXPECT_EQ(slot.bookSymbol.text(), cut);
        const auto it = slot.marketData.adapters.find({Book::Exchange::Binance, symbol});
        ASSERT_NE(it, slot.marketData.adapters.end());
        EXPECT_EQ(static_cast<Book::BinanceAdapter&>(*it->second).symbol, symbol);
        EXPECT_EQ(slot.marketData.books.count({Book::Exchange::Binance, symbol}), 1u);
    }
    // The REST request is made on the task's thread, so the test waits for it instead of reading
    // at once.
    ASSERT_TRUE(exchange->wait_until([&] { return exchange->rest_count_locked() == 1; }));
    EXPECT_EQ(exchange->rest_requests()[0].target, "/api/v3/depth?symbol=" + cut + "&limit=5000");
    EXPECT_EQ(exchange->stream_targets(), (std::vector<std::string>{"/ws/abcdefghijklmnopqrstuvw@depth"}));
}

// A second subscription replaces the adapter while the first task's stream thread feeds it:
// the handler's mutex serialises them (ThreadSanitizer watches this test).
TEST_F(OrderBookExecutor, SecondSubscriptionOnALiveSlotIsNoRace) {
    std::atomic<int> streams{0};
    exchange->on_rest = [](const StandInExchange::Request&, int) {
        return StandInExchange::Reply{200, snapshotBody(100, {{"1", "1"}}, {{"1000", "1"}})};
    };
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        streams.fetch_add(1);
        peer.send(depthDiff(101, 101, {{"2", "1"}}));
        std::this_thread::sleep_for(200ms);
        // Sends diffs 102 to 599, with bids at 2 to 51 and asks at 900 to 949, and stops at the
        // first failed send. This keeps the book changing while the later statements replace the
        // adapter.
        for (std::uint64_t id = 102; id < 600; ++id)
            if (!peer.send(depthDiff(id, id, {{std::to_string(2 + id % 50), "1"}}, {{std::to_string(900 + id % 50), "1"}})))
                return;
        peer.close();
    };
    ASSERT_EQ(refusal(kSecondSlot, "BTCUSDT"), "accepted");
    ASSERT_TRUE(exchange->wait_until([&] { return exchange->rest_count_locked() == 1; }));
    std::this_thread::sleep_for(250ms);  // the first task is live and feeding
    ASSERT_EQ(refusal(kSecondSlot, "BTCUSDT"), "accepted");
    ASSERT_EQ(refusal(kSecondSlot, "ETHUSDT"), "accepted");
    // Three streams: the first BTCUSDT task, the repeated BTCUSDT and ETHUSDT.
    ASSERT_TRUE(exchange->wait_until([&] { return exchange->stream_count_locked() == 3; }));
    EXPECT_TRUE(exchange->wait_until([&] { return exchange->live_count_locked() == 0; }, 10s));
    HFT::TableColumn& slot = HFT::symbolAccessArray[kSecondSlot];
    std::lock_guard lock(slot.marketData.mutex);
    // Two adapters remain: the repeated BTCUSDT replaces its key's entry and ETHUSDT adds one,
    // while bookSymbol follows the last statement.
    EXPECT_EQ(slot.marketData.adapters.size(), 2u);
    EXPECT_EQ(slot.bookSymbol.text(), "ETHUSDT");
}

}  // namespace
