#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "exchange/binance_exchange_handler.h"
#include "exchange/standin_fixture.h"
#include "exchange/trade_packets.h"
#include "support/refusal.h"
#include "support/wait.h"
#include "tick/symbol_slots.h"

namespace {

using namespace std::chrono_literals;

// The only slot SetUp publishes a layout for, so statements naming it pass the slot checks.
constexpr int kSlot = 3;
// In range, since the refusal it draws concerns a missing table and not the limit, but never
// published here.
constexpr int kEmptySlot = 96;

// The handlers take the statement by reference, so callers dereference the returned pointer. The
// statement stays alive until the end of the full expression that holds the call.
std::unique_ptr<Binance_LIVE_Orders_Statement> live(std::int64_t n, const std::string& symbol) {
    auto s = std::make_unique<Binance_LIVE_Orders_Statement>();
    s->tableSymbol = n;
    s->exchangeSymbol = symbol;
    return s;
}

std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> ohlc(std::int64_t n, const std::string& symbol, const std::string& interval) {
    auto s = std::make_unique<Binance_LIVE_OHLC_STATEMENT>();
    s->tableSymbol = n;
    s->exchangeSymbol = symbol;
    s->interval = interval;
    return s;
}

// Counts tasks still waiting in the pool's queue. The read is taken under the pool's own
// queue_mutex so it does not race workers taking tasks.
std::size_t queuedTasks() {
    std::lock_guard lock(HFTStorage::pool.queue_mutex);
    return HFTStorage::pool.tasks.size();
}

// Every task posted to the pool before the call has ended: a task for each worker, all of them
// running at once, leaves no worker to an earlier one (tasks start in posting order). False when
// they do not all meet within limit, as while a task holds its worker.
bool poolFinishedEarlierTasks(std::chrono::milliseconds limit = 10s) {
    // Shared by the caller and every posted task. The shared_ptr keeps it alive for tasks still
    // waiting after the caller has given up and returned.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable met;
        std::size_t arrived = 0;
    };
    // With no workers the loop posts nothing, and the caller's predicate is already true, so the
    // call returns true at once.
    const std::size_t workers = HFTStorage::pool.workers.size();
    const auto meeting = std::make_shared<Meeting>();
    for (std::size_t i = 0; i < workers; ++i)
        HFTStorage::pool.enqueue([meeting, workers, limit] {
            std::unique_lock lock(meeting->mutex);
            // Each arrival wakes the others and the caller, then holds its worker until all have
            // arrived, so no worker is freed for a later task before the count is complete.
            ++meeting->arrived;
            meeting->met.notify_all();
            meeting->met.wait_for(lock, limit, [&] { return meeting->arrived >= workers; });
        });
    std::unique_lock lock(meeting->mutex);
    // Returns false after limit if some worker never picked up its meeting task, as when one is
    // still tied up by an earlier stream.
    return meeting->met.wait_for(lock, limit, [&] { return meeting->arrived >= workers; });
}

// The test is the consumer of tradePacketsQueue; every task's stream is cut when the
// stand-in goes, so no task outlives the test.
class DataFeedExecutors : public StandInTest {
protected:
    // Publishing kSlot makes it acceptable; the drain drops packets an earlier test left in the
    // shared queue.
    void SetUp() override {
        StandInTest::SetUp();
        HFT::symbolAccessArray[kSlot].publishLayout(kSlot, {}, false);
        drain();
    }
    void TearDown() override {
        exchange->stop();
        EXPECT_TRUE(waitFor([] { return queuedTasks() == 0; }, 10s));
        EXPECT_TRUE(poolFinishedEarlierTasks());
        drain();
        StandInTest::TearDown();
    }
    static void drain() {
        tradePackets::webSocketDataPacket r;
        while (tradePackets::tradePacketsQueue.try_pop(r)) {
        }
    }
    // Polls until a packet arrives; returns false if waitFor's default limit runs out first.
    static bool pop(tradePackets::webSocketDataPacket& r) {
        return waitFor([&] { return tradePackets::tradePacketsQueue.try_pop(r); });
    }
};

TEST_F(DataFeedExecutors, RefusalsQueueNothing) {
    const std::string bad_symbol = "the binance symbol must be letters, digits, '.', '_' or '-'";
    const std::string bad_interval = "the candle interval must be letters, digits, '.', '_' or '-'";
    struct Case {
        std::int64_t n;
        std::string symbol;
        std::string interval;  // "" for LIVE ORDERS
        std::string message;
    };
    // Each bad slot is tried on both handlers. Symbol or interval text containing '/', '@' or a
    // space is refused, while '.' alone is allowed, as the next test shows.
    const std::vector<Case> cases = {
        {-1, "BTCUSDT", "", "the symbol cannot be less than 0"},
        {100, "BTCUSDT", "", "the symbol 100 is greater than the max limit \n"},
        {kEmptySlot, "BTCUSDT", "", "no table with symbol 96 exist"},
        {kSlot, "btc/../x", "", bad_symbol},
        {kSlot, "BTC@depth", "", bad_symbol},
        {-1, "BTCUSDT", "1m", "the symbol cannot be less than 0"},
        {100, "BTCUSDT", "1m", "the symbol 100 is greater than the max limit \n"},
        {kEmptySlot, "BTCUSDT", "1m", "no table with symbol 96 exist"},
        {kSlot, "a b", "1m", bad_symbol},
        {kSlot, "BTCUSDT", "1m/../../x", bad_interval},
        {kSlot, "BTCUSDT", "", bad_interval},
    };
    const std::size_t before = queuedTasks();
    for (const Case& c : cases) {
        // Cases with no interval go to live orders, except the last. Its empty interval is sent to
        // handle_binance_ohlc to show that it is refused with bad_interval.
        const std::string got = c.interval.empty() && c.message != bad_interval
                                    ? refusal([&] { BinanceExchangeHandler::handle_binance_live_orders(*live(c.n, c.symbol)); })
                                    : refusal([&] { BinanceExchangeHandler::handle_binance_ohlc(*ohlc(c.n, c.symbol, c.interval)); });
        EXPECT_EQ(got, c.message) << c.symbol << " " << c.interval;
    }
    // A task queued by mistake would have opened its stream by the time the pool is through.
    EXPECT_TRUE(poolFinishedEarlierTasks());
    // Compared with the count taken before the loop, so tasks queued by other means do not count
    // against this test.
    EXPECT_EQ(queuedTasks(), before);
    EXPECT_TRUE(exchange->stream_targets().empty());
}

// The template: exchange 1, the symbol whole (and in the target), cut to 23 as the book symbol.
TEST_F(DataFeedExecutors, TasksCarryTheStatementsTemplate) {
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-_9";
    // Answers each stream with one event of the kind its target names: a kline for candle targets
    // and a trade otherwise, so each pop sees a known payload.
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        if (peer.target.find("@kline_") != std::string::npos)
            peer.send(klineEvent(1, "2", "true"));
        else
            peer.send(tradeEvent(1, "1", "1", true));
        peer.hold();
    };
    ASSERT_EQ(refusal([&] { BinanceExchangeHandler::handle_binance_live_orders(*live(kSlot, thirty)); }), "");
    tradePackets::webSocketDataPacket r;
    ASSERT_TRUE(pop(r));
    EXPECT_EQ(r.exchange, 1);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.symbolIndex, kSlot);
    EXPECT_EQ(r.symbol, thirty);
    // The comparison holds only if bookSymbol is 24 bytes: the first 23 of the 30 characters, then
    // a zero byte.
    EXPECT_EQ(std::string(r.bookSymbol, sizeof r.bookSymbol), thirty.substr(0, 23) + '\0');
    EXPECT_EQ(r.payload, tradeEvent(1, "1", "1", true));

    ASSERT_EQ(refusal([&] { BinanceExchangeHandler::handle_binance_ohlc(*ohlc(kSlot, "BTCUSDT", "1M")); }), "");
    ASSERT_TRUE(pop(r));
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.symbol, "BTCUSDT");
    // Targets lowercase the symbol but keep the interval's case, so '1M' stays '1M'. The
    // 30-character symbol is not cut in the target.
    EXPECT_EQ(exchange->stream_targets(),
              (std::vector<std::string>{"/ws/abcdefghijklmnopqrstuvwxyz.-_9@trade", "/ws/btcusdt@kline_1M"}));
}

// Eight workers: a ninth subscription answers at once but opens its stream only when one of
// the eight running tasks ends.
TEST_F(DataFeedExecutors, NinthSubscriptionWaitsForAFreeWorker) {
    std::mutex m;
    std::condition_variable cv;
    bool release_first = false;
    // The first stream blocks its worker until release_first is set, or up to 20s, then closes so
    // its task ends. Every later stream is held.
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int nth) {
        if (nth == 0) {
            std::unique_lock lock(m);
            cv.wait_for(lock, 20s, [&] { return release_first; });
            lock.unlock();
            peer.close();
            return;
        }
        peer.hold();
    };
    // Each call returns with no refusal, even the ninth, which only queues its task.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(refusal([&] { BinanceExchangeHandler::handle_binance_live_orders(*live(kSlot, "BTCUSDT")); }), "");
    ASSERT_TRUE(exchange->wait_until([&] { return exchange->stream_count_locked() == 8; }));
    // Gives a ninth stream time to appear if the ninth task wrongly ran; the counts below must
    // still be 8 open and 1 queued.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exchange->stream_targets().size(), 8u);
    EXPECT_EQ(queuedTasks(), 1u);
    {
        // Set under the mutex so the waiting stream cannot miss the change between its check and
        // its wait.
        std::lock_guard lock(m);
        release_first = true;
    }
    cv.notify_all();
    // Closing the first stream frees its worker, which takes the queued ninth task and opens the
    // ninth stream.
    EXPECT_TRUE(exchange->wait_until([&] { return exchange->stream_count_locked() == 9; }));
    EXPECT_EQ(queuedTasks(), 0u);
}

}  // namespace
