/*
 * Drives BinanceSync against the StandInTest exchange. The sync opens the depth stream and buffers
 * its messages, loads a REST snapshot into the handler's Binance book, replays the buffered
 * updates that follow it, then applies live ones. When ids break continuity it resyncs with a
 * cleared book. Each test scripts on_rest and on_stream, runs the sync on the test thread (or on a
 * thread of its own when it must be stopped from outside), then reads the book through the shared
 * handler and the callbacks. load_snapshot and depth_update_ids are also called directly, with no
 * network.
 */
#include "exchange/binance_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "book/exchange_adapter.h"
#include "exchange/standin_fixture.h"

namespace {

using namespace std::chrono_literals;
using BinanceHandler::BinanceSync;
using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Book prices and quantities are fixed point with eight decimals: 10.5 is 1050000000, and dividing
// by kScale gives the whole part.
constexpr std::int64_t kScale = 100000000;

// A flag one thread raises and others wait for.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    // The flag is set under the mutex before notifying, so a waiter cannot test it and then miss
    // the wakeup.
    void raise() {
        std::lock_guard lock(m);
        up = true;
        cv.notify_all();
    }
    // Returns true once raised, or at once if already raised, and false if d passes first. A raise
    // before the wait is not lost, because the predicate reads up.
    bool wait(std::chrono::milliseconds d = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, d, [&] { return up; });
    }
};

// Each depth message bids at price U for 1, so the book shows which messages it took.
std::string diffAt(std::uint64_t U, std::uint64_t u) { return depthDiff(U, u, {{std::to_string(U), "1"}}); }

// One handler, with a Binance adapter for BTCUSDT, serves every sync a test makes, so the book
// keeps its levels across syncs and cases until cleared.
class BinanceSyncTest : public StandInTest {
protected:
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::MarketDataHandler handler;

    void SetUp() override {
        StandInTest::SetUp();
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        adapter->symbol = symbol;
        handler.register_adapter(std::move(adapter), symbol);
    }
    std::unique_ptr<BinanceSync> makeSync() {
        auto sync = std::make_unique<BinanceSync>(&handler, symbol);
        // A 2 s idle limit makes a stalled stream end a test quickly.
        sync->limits.stream_idle = 2s;
        return sync;
    }
    Book::OrderBook& book() { return *handler.get_or_create_book(Book::Exchange::Binance, symbol); }
    // Returns the whole prices of up to 1000 bid levels, sorted so the order bid_depth gives does
    // not matter. diffAt bids at U, so these are the U values of the messages the book took.
    std::vector<std::int64_t> bidPrices() {
        std::vector<std::int64_t> prices;
        for (const auto& level : book().bid_depth(1000)) prices.push_back(level.price / kScale);
        std::sort(prices.begin(), prices.end());
        return prices;
    }
};

TEST_F(BinanceSyncTest, SnapshotRequestTargetHeadersAndLevels) {
    exchange->on_rest = [](const StandInExchange::Request&, int) {
        return StandInExchange::Reply{
            200, snapshotBody(4242, {{"10.5", "2"}, {"10.0", "0"}, {"0", "5"}, {"9", "1.25", }}, {{"11", "3"}})};
    };
    auto sync = makeSync();
    EXPECT_EQ(sync->fetch_snapshot(symbol), 4242u);
    const auto requests = exchange->rest_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v3/depth?symbol=BTCUSDT&limit=5000");
    EXPECT_EQ(requests[0].headers.at("host"), "localhost");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "hft-client");
    // Zero quantity skipped; a zero price reaches the book, which refuses it.
    const auto bids = book().bid_depth(10);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 1050000000);
    EXPECT_EQ(bids[0].total_quantity, 200000000);
    EXPECT_EQ(bids[1].total_quantity, 125000000);
    EXPECT_EQ(book().ask_depth(10).size(), 1u);
}

// Every bad reply must throw from fetch_snapshot and leave both sides empty, so no level is loaded
// before the whole body passes. The 503 and 302 replies carry a valid body, so the status is
// checked on its own.
TEST_F(BinanceSyncTest, SnapshotFailuresRaiseAndAddNothing) {
    struct Case {
        const char* why;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"an HTTP error with a valid body", 503, snapshotBody(7, {{"1", "1"}}, {})},
        {"a redirect", 302, snapshotBody(7, {{"1", "1"}}, {})},
        {"not JSON", 200, "<html>busy</html>"},
        {"an error reply", 200, R"({"code":-1121,"msg":"Invalid symbol."})"},
        {"lastUpdateId null", 200, R"({"lastUpdateId":null,"bids":[["1","1"]]})"},
        {"a JSON array", 200, "[1,2]"},
        {"a level of one entry", 200, R"({"lastUpdateId":1,"bids":[["1"]]})"},
        {"an empty level", 200, R"({"lastUpdateId":1,"asks":[[]]})"},
        {"a level that is not an array", 200, R"({"lastUpdateId":1,"bids":["1"]})"},
        {"numbers instead of texts", 200, R"({"lastUpdateId":1,"bids":[[1,2]]})"},
        {"a price that is no number", 200, R"({"lastUpdateId":1,"bids":[["abc","1"]]})"},
        {"a price past the book's range", 200, R"({"lastUpdateId":1,"bids":[["1e300","1"]]})"},
    };
    for (const Case& c : cases) {
        exchange->on_rest = [&](const StandInExchange::Request&, int) { return StandInExchange::Reply{c.status, c.body}; };
        EXPECT_ANY_THROW(makeSync()->fetch_snapshot(symbol)) << c.why;
        EXPECT_TRUE(book().bid_depth(10).empty() && book().ask_depth(10).empty()) << c.why;
    }
    // Only lastUpdateId is required: a null bids side and an unknown field still load, and the id
    // is 3.
    exchange->on_rest = [](const StandInExchange::Request&, int) {
        return StandInExchange::Reply{200, R"({"lastUpdateId":3,"bids":null,"extra":1})"};
    };
    EXPECT_EQ(makeSync()->fetch_snapshot(symbol), 3u) << "a missing or null side is empty";
}

// Found by the exchange messages' fuzz target: an id that is a JSON number but no unsigned
// integer went to uint64 by a conversion that is undefined past its range (1e300) or wraps
// (-1). Such ids are refused like any other bad body, before a level is loaded.
TEST(UpdateIds, OnlyUnsignedIntegersAreIds) {
    struct Case {
        const char* why;
        std::string id;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"an unsigned integer", "160", true},
        {"the largest uint64", "18446744073709551615", true},
        {"one past uint64 (read as a double)", "18446744073709551616", false},
        {"far past any integer", "1e300", false},
        {"negative", "-1", false},
        {"a fraction", "1.5", false},
        {"a whole number written with a point", "2.0", false},
        {"a text", "\"160\"", false},
        {"null", "null", false},
    };
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::MarketDataHandler handler;
    Book::OrderBook& book = *handler.get_or_create_book(Book::Exchange::Binance, symbol);
    // Each id is tried both as a snapshot's lastUpdateId and as a depth message's U and u. The
    // book is cleared after each case, so a level left by an accepted id cannot hide a refused
    // one.
    for (const Case& c : cases) {
        const std::string body = "{\"lastUpdateId\":" + c.id + ",\"bids\":[[\"1\",\"1\"]]}";
        const std::string message = "{\"U\":" + c.id + ",\"u\":" + c.id + "}";
        if (c.accepted) {
            // Every accepted text is a plain decimal integer, so stoull gives the expected value.
            const std::uint64_t id = std::stoull(c.id);
            EXPECT_EQ(BinanceHandler::load_snapshot(handler, symbol, body), id) << c.why;
            EXPECT_EQ(BinanceHandler::depth_update_ids(message), std::make_pair(id, id)) << c.why;
            EXPECT_EQ(book.bid_depth(10).size(), 1u) << c.why;
        } else {
            EXPECT_ANY_THROW(BinanceHandler::load_snapshot(handler, symbol, body)) << c.why;
            EXPECT_ANY_THROW(BinanceHandler::depth_update_ids(message)) << c.why;
            EXPECT_TRUE(book.bid_depth(10).empty()) << c.why;
        }
        book.clear();
    }
    EXPECT_ANY_THROW(BinanceHandler::depth_update_ids("{\"U\":1,\"u\":-2}")) << "the second id is checked too";
}

// The exchange's procedure: buffered updates older than the snapshot are skipped, the first
// applied one must start at or before snapshot + 1, every later one right after the one before.
TEST_F(BinanceSyncTest, ContinuityTable) {
    struct Case {
        const char* why;
        Ids buffered;  // sent before the snapshot is answered
        Ids live;      // sent once the book is live
        bool resync;
        std::vector<std::int64_t> bids;  // the U of every message the book took
        std::vector<std::uint64_t> live_applied;
    };
    // The snapshot is 100 in every case. First case: 95-99 ends before 101 and is skipped, 100-103
    // covers 101 and applies, 104-106 follows 103, and live 107-109 follows 106, so the bids are
    // 100, 104 and 107. Second case: live 108-110 leaves 107 missing. Fourth: live 102-104 starts
    // past 101. Sixth: 104 does not follow 102. Last: live 95-99 ends at or below 100 and is
    // skipped.
    const std::vector<Case> cases = {
        {"replay skips the old, applies the rest, live follows on", {{95, 99}, {100, 103}, {104, 106}}, {{107, 109}},
         false, {100, 104, 107}, {107}},
        {"live after a replay must start at last u + 1 at most", {{95, 99}, {100, 103}, {104, 106}}, {{108, 110}}, true,
         {100, 104}, {}},
        {"nothing newer buffered: the first live may span the snapshot", {{90, 95}}, {{100, 102}, {103, 104}}, false,
         {100, 103}, {100, 103}},
        {"nothing newer buffered: a first live past snapshot + 1 breaks", {{90, 95}}, {{102, 104}}, true, {}, {}},
        {"a buffered gap above the snapshot breaks before going live", {{105, 110}}, {}, true, {}, {}},
        {"a gap between replayed updates breaks", {{101, 102}, {104, 105}}, {}, true, {101}, {}},
        {"a gap between live updates breaks", {{90, 95}}, {{101, 102}, {104, 105}}, true, {101}, {101}},
        {"live updates the book already holds are skipped", {{90, 95}}, {{95, 99}, {101, 103}}, false, {101}, {101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        book().clear();
        auto ex = std::make_unique<StandInExchange>(localhostCert().cert, localhostCert().key);
        pointSettingsAt(*ex);
        Latch buffered_sent, live;
        // The snapshot waits until the stream has sent every buffered message, so those messages
        // arrive before the book is live.
        ex->on_rest = [&](const StandInExchange::Request&, int) {
            buffered_sent.wait();
            std::this_thread::sleep_for(300ms);  // the client reads them into its buffer
            return StandInExchange::Reply{200, snapshotBody(100, {}, {})};
        };
        // Live messages are sent only after on_synced raises live. A case that breaks earlier
        // never raises it, so its wait ends when the test raises live after run returns, or after
        // 3 s.
        ex->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
            for (const auto& [U, u] : c.buffered) peer.send(diffAt(U, u));
            buffered_sent.raise();
            if (!live.wait(3s)) return;
            for (const auto& [U, u] : c.live) peer.send(diffAt(U, u));
            std::this_thread::sleep_for(100ms);
            peer.close();
        };
        auto sync = makeSync();
        sync->max_resync_attempts = 0;  // a break ends the run in on_error
        bool error = false, synced = false;
        std::vector<std::uint64_t> live_applied;
        sync->callbacks.on_synced = [&] {
            synced = true;
            live.raise();
        };
        // Only live updates are reported, not replayed ones: in the first case the callback
        // records 107 alone, though the book also took 100 and 104.
        sync->callbacks.on_update = [&](std::uint64_t U, std::uint64_t, const std::string&) { live_applied.push_back(U); };
        // error is true only for the resync message, so any other reason reads as no resync.
        sync->callbacks.on_error = [&](const std::string& m) { error = m == "Max resync attempts exceeded."; };
        sync->run();
        live.raise();  // a script still waiting goes on and finds the client gone
        EXPECT_EQ(error, c.resync);
        // Live messages are sent only after on_synced, so synced is true exactly in the cases that
        // have live messages.
        EXPECT_EQ(synced, !c.live.empty());
        EXPECT_EQ(bidPrices(), c.bids);
        EXPECT_EQ(live_applied, c.live_applied);
        // With max_resync_attempts at 0, the first break ends the run instead of asking for
        // another snapshot.
        EXPECT_EQ(ex->rest_requests().size(), 1u);
    }
}

// Six breaks: five pauses of 1.5 s, the book cleared before each new cycle, then on_error.
// After each break the stream is closed at once, not at the peer's next message.
TEST_F(BinanceSyncTest, SixBreaksEndInTheErrorCallbackWithTheBookClearedEachTime) {
    std::mutex m;
    std::vector<Clock::time_point> opened;
    std::vector<Clock::duration> held_after_break;
    exchange->on_rest = [](const StandInExchange::Request&, int) {
        return StandInExchange::Reply{200, snapshotBody(100, {{"50", "1"}}, {{"60", "1"}})};
    };
    // In every cycle, 90-95 is older than the snapshot's 100 and 150-160 leaves a gap, so each
    // cycle breaks once it is live. The time until hold returns measures how soon the client drops
    // the stream after the break.
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        {
            std::lock_guard lock(m);
            opened.push_back(Clock::now());
        }
        peer.send(diffAt(90, 95));
        std::this_thread::sleep_for(300ms);  // the book goes live on the snapshot alone
        peer.send(diffAt(150, 160));         // a gap
        const auto sent = Clock::now();
        peer.hold();
        std::lock_guard lock(m);
        held_after_break.push_back(Clock::now() - sent);
    };
    auto sync = makeSync();
    std::vector<int> resyncs;
    std::vector<std::int64_t> bid_totals_at_snapshot;
    int errors = 0;
    sync->callbacks.on_resync = [&](int attempt) { resyncs.push_back(attempt); };
    // Reads the best bid's total quantity as each snapshot loads. Six values of kScale mean each
    // cycle saw only the snapshot's 50 at quantity 1.
    sync->callbacks.on_snapshot = [&](std::uint64_t) { bid_totals_at_snapshot.push_back(book().bid_depth(1)[0].total_quantity); };
    sync->callbacks.on_error = [&](const std::string& message) {
        EXPECT_EQ(message, "Max resync attempts exceeded.");
        ++errors;
    };
    sync->run();
    EXPECT_EQ(errors, 1);
    // Attempts are numbered 1 to 5. The sixth break reports the error instead, which with the
    // first cycle makes six snapshot requests.
    EXPECT_EQ(resyncs, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(bid_totals_at_snapshot, std::vector<std::int64_t>(6, kScale)) << "the book is cleared before each cycle";
    EXPECT_EQ(exchange->rest_requests().size(), 6u);
    exchange->wait_until([&] { return exchange->live_count_locked() == 0; }, 3s);
    std::lock_guard lock(m);
    ASSERT_EQ(opened.size(), 6u);
    // Stream opens at least 1500 ms apart show the pause before each new cycle.
    for (std::size_t i = 1; i < opened.size(); ++i) EXPECT_GE(opened[i] - opened[i - 1], 1500ms);
    ASSERT_EQ(held_after_break.size(), 6u);
    for (auto held : held_after_break) EXPECT_LT(held, 3s);
}

// 101 arrives before the book is live and is replayed, while 102 is the only live update. So
// on_update counts 1 while the book holds both, and the closing stream ends the run without a
// resync.
TEST_F(BinanceSyncTest, StreamClosingWhileLiveEndsTheTaskWithoutResync) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, snapshotBody(100, {}, {})}; };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(101, 101));
        std::this_thread::sleep_for(300ms);
        peer.send(diffAt(102, 102));
        peer.close();
    };
    auto sync = makeSync();
    int resyncs = 0, updates = 0;
    sync->callbacks.on_resync = [&](int) { ++resyncs; };
    sync->callbacks.on_update = [&](std::uint64_t, std::uint64_t, const std::string&) { ++updates; };
    sync->run();
    EXPECT_EQ(resyncs, 0);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(bidPrices(), (std::vector<std::int64_t>{101, 102}));
    EXPECT_EQ(exchange->stream_targets(), (std::vector<std::string>{"/ws/btcusdt@depth"}));
}

// A failed snapshot ends the task and closes the stream at once, not at its next message.
TEST_F(BinanceSyncTest, FailedSnapshotEndsTheTaskAndClosesTheStreamPromptly) {
    // An HTTP 500 ends run within 3 s with no resync, so a failed snapshot is not handled as a
    // break. stream_ended - answered shows the held stream was dropped soon after the failure.
    Clock::time_point answered, stream_ended;
    exchange->on_rest = [&](const StandInExchange::Request&, int) {
        answered = Clock::now();
        return StandInExchange::Reply{500, snapshotBody(100, {}, {})};
    };
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(101, 101));
        peer.hold();
        stream_ended = Clock::now();
    };
    auto sync = makeSync();
    int resyncs = 0;
    sync->callbacks.on_resync = [&](int) { ++resyncs; };
    const auto start = Clock::now();
    sync->run();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(resyncs, 0);
    ASSERT_TRUE(exchange->wait_until([&] { return exchange->live_count_locked() == 0; }, 3s));
    EXPECT_LT(stream_ended - answered, 3s);
    EXPECT_TRUE(book().bid_depth(1).empty());
}

TEST_F(BinanceSyncTest, AStreamMessageThatIsNotDepthEndsTheTaskBeforeAnySnapshot) {
    // 100000 nested arrays must be refused like the other bad texts. The last test finds a refused
    // nesting reported as nested too deeply.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // Each text fails as a depth message: not JSON, U as a text, U missing, nested too deeply, or
    // an object cut off. The run must end before any snapshot is requested.
    for (const std::string& bad : {std::string("not json"), std::string(R"({"U":"1","u":2})"), std::string(R"({"u":2})"),
                                   nested, std::string(R"({"U":1,"u":2)")}) {
        exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
            peer.send(bad);
            peer.hold();
        };
        makeSync()->run();
    }
    EXPECT_TRUE(exchange->rest_requests().empty());
}

// Every end of a subscription by a failure leaves one line naming the symbol and the reason;
// an end by its own stop rule leaves none.
TEST_F(BinanceSyncTest, AFailedSubscriptionPrintsOneLine) {
    struct Case {
        const char* why;
        StandInExchange::Reply snapshot;
        std::vector<std::string> stream;  // sent, then the stream closes
        std::string line;                 // the start of the line
        std::string reason;               // found in the rest
    };
    // The first three cases fail in the snapshot and the next two in the stream. 1 << 20 is
    // 1048576 opening brackets, and the depth message opens 1000.
    const std::vector<Case> cases = {
        {"an HTTP error", {503, "{}"}, {diffAt(101, 101)}, "[ERROR] BinanceSync BTCUSDT snapshot error: ", "HTTP 503"},
        {"a snapshot nested too deeply", {200, std::string(1 << 20, '[')}, {diffAt(101, 101)},
         "[ERROR] BinanceSync BTCUSDT snapshot error: ", "nested too deeply"},
        {"a snapshot level without a quantity", {200, R"({"lastUpdateId":100,"bids":[["1"]]})"}, {diffAt(101, 101)},
         "[ERROR] BinanceSync BTCUSDT snapshot error: ", "needs a price and a quantity"},
        {"a depth message nested too deeply", {200, snapshotBody(100, {}, {})}, {"{\"U\":" + std::string(1000, '[')},
         "[ERROR] BinanceSync BTCUSDT depth stream error: ", "nested too deeply"},
        {"a stream that closes while live", {200, snapshotBody(100, {}, {})}, {diffAt(101, 101)},
         "[ERROR] BinanceSync BTCUSDT depth stream error: ", "WebSocket read from"},
    };
    for (const Case& c : cases) {
        exchange->on_rest = [&](const StandInExchange::Request&, int) { return c.snapshot; };
        exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
            for (const std::string& text : c.stream) peer.send(text);
            std::this_thread::sleep_for(200ms);
            peer.close();
        };
        ::testing::internal::CaptureStderr();
        makeSync()->run();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // rfind at position 0 tests that stderr starts with the line. The reason is searched for
        // only after it, and a single line end means one line in all.
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.why << ": " << err;
        EXPECT_NE(err.find(c.reason, c.line.size()), std::string::npos) << c.why << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.why << ": " << err;
    }

    // Six breaks: the resyncs are used up.
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, snapshotBody(100, {}, {})}; };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(105, 110));
        peer.hold();
    };
    auto sync = makeSync();
    // 105-110 breaks after the snapshot of 100 in every cycle. A backoff of 0 removes the pause
    // between cycles, which is 1.5 s in the test above.
    sync->resync_backoff_ms = 0;
    ::testing::internal::CaptureStderr();
    sync->run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] BinanceSync BTCUSDT resync error: Max resync attempts exceeded.\n");

    // The max_messages rule is no failure.
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(101, 101));
        std::this_thread::sleep_for(300ms);  // live by then: the next one is counted
        peer.send(diffAt(102, 102));
        peer.hold();
    };
    sync = makeSync();
    // With max_messages at 1, the run stops after the single live update 102, and that stop prints
    // nothing.
    sync->max_messages = 1;
    ::testing::internal::CaptureStderr();
    sync->run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The snapshot's body limit (8 MiB by default) holds however the answer's bytes arrive: with
// the header in a write of its own, or with header and body in one write as servers send them.
// A snapshot over it loads nothing; one of exactly the limit loads.
TEST_F(BinanceSyncTest, ASnapshotOverTheBodyLimitIsRefusedHoweverItsBytesArrive) {
    using Shape = StandInExchange::Shape;
    const std::string levels = snapshotBody(100, {{"10", "1"}}, {{"11", "1"}});
    const std::size_t limit = makeSync()->limits.body_max;
    // 8u << 20 is 8 MiB, 8388608 bytes.
    ASSERT_EQ(limit, 8u << 20);
    struct Case {
        const char* why;
        std::size_t size;  // of the body: blanks, then the levels
        Shape shape;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"12 MiB, the header written first", 12u << 20, Shape::whole, false},
        {"12 MiB in one write", 12u << 20, Shape::one_write, false},
        {"one byte over the limit in one write", limit + 1, Shape::one_write, false},
        {"exactly the limit in one write", limit, Shape::one_write, true},
    };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(100, 100));  // no newer than the snapshot: the book shows only what it loaded
        std::this_thread::sleep_for(200ms);
        peer.close();
    };
    for (const Case& c : cases) {
        book().clear();
        // Leading blanks bring the body to exactly c.size bytes and keep it valid JSON, so only
        // its size decides: limit + 1 is refused and limit loads.
        const std::string body = std::string(c.size - levels.size(), ' ') + levels;
        exchange->on_rest = [&](const StandInExchange::Request&, int) {
            return StandInExchange::Reply{200, body, 0ms, false, c.shape};
        };
        auto sync = makeSync();
        // An accepted size is checked through fetch_snapshot alone. A refused one runs the whole
        // cycle so its single error line can be captured.
        if (c.loads) {
            EXPECT_EQ(sync->fetch_snapshot(symbol), 100u) << c.why;
            EXPECT_EQ(bidPrices(), (std::vector<std::int64_t>{10})) << c.why;
            EXPECT_EQ(book().ask_depth(1).size(), 1u) << c.why;
            continue;
        }
        ::testing::internal::CaptureStderr();
        sync->run();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[ERROR] BinanceSync BTCUSDT snapshot error: HTTP answer from " + exchange->host_port() +
                      ": body limit exceeded\n")
            << c.why;
        EXPECT_TRUE(book().bid_depth(1).empty()) << c.why;
        EXPECT_TRUE(book().ask_depth(1).empty()) << c.why;
    }
}

// A stream that outruns a snapshot that does not come is cut once it has buffered
// limits.buffered_max bytes, not when memory runs out or the snapshot gives up.
TEST_F(BinanceSyncTest, AStreamThatOutrunsAHangingSnapshotIsCutAtTheBufferLimit) {
    std::atomic<bool> asked{false};
    exchange->on_rest = [&](const StandInExchange::Request&, int) {
        asked = true;
        return StandInExchange::Reply{200, "{}", 0ms, true};
    };
    std::atomic<Clock::rep> stream_ended{0};
    // The first update lets the cycle ask for its snapshot; the flood waits for that request,
    // so that it outruns the hanging snapshot, not a cycle that has yet to ask.
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        bool sent = peer.send(diffAt(1, 1));
        for (int i = 0; sent && !asked && i < 5000; ++i) std::this_thread::sleep_for(1ms);
        // Sends up to about a million diffs and stops at the first failed send. stream_ended
        // records when that loop ended.
        for (std::uint64_t id = 2; sent && id < 1000000; ++id) sent = peer.send(diffAt(id, id));
        stream_ended = Clock::now().time_since_epoch().count();
    };
    auto sync = makeSync();
    // 64 KiB of buffered messages is reached long before the 3000 ms response limit, so the cut
    // must come first.
    sync->limits.buffered_max = 64 << 10;
    // Far apart, so that a loaded machine (the sanitizer builds) still tells the two ends apart.
    sync->limits.response = 3000ms;
    bool synced = false;
    sync->callbacks.on_synced = [&] { synced = true; };
    const auto start = Clock::now();
    sync->run();
    // The hanging snapshot ends only at limits.response, so run lasts about 3 s, while the stream
    // itself must end within 2 s of the start.
    EXPECT_GE(Clock::now() - start, 2900ms) << "the snapshot's own limit ends the cycle";
    ASSERT_NE(stream_ended.load(), 0);
    EXPECT_LT(Clock::time_point(Clock::duration(stream_ended.load())) - start, 2000ms) << "the stream is cut first";
    EXPECT_FALSE(synced);
}

// 101 is replayed and 102 to 107 are the six live updates. With sample_every at 10 the run stops
// after 3 of them; with 0 all six reach on_update.
TEST_F(BinanceSyncTest, MaxMessagesStopsAfterThatManyLiveUpdatesOnlyWhenCounting) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, snapshotBody(100, {}, {})}; };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(101, 101));
        std::this_thread::sleep_for(300ms);
        for (std::uint64_t id = 102; id < 108; ++id) peer.send(diffAt(id, id));
        std::this_thread::sleep_for(200ms);
        peer.close();
    };
    for (const auto& [sample_every, expected] : {std::pair{10, 3}, std::pair{0, 6}}) {
        book().clear();
        auto sync = makeSync();
        sync->sample_every = sample_every;
        sync->max_messages = 3;
        int updates = 0;
        sync->callbacks.on_update = [&](std::uint64_t, std::uint64_t, const std::string&) { ++updates; };
        sync->run();
        EXPECT_EQ(updates, expected) << "sample_every " << sample_every;
    }
}

// The peer holds the stream open. request_stop on the engine's stop_source must still end a live
// run within 1 s and close its connection. run has its own thread so the test thread can stop it.
TEST_F(BinanceSyncTest, EngineStopEndsALiveSyncPromptly) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, snapshotBody(100, {}, {})}; };
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int) {
        peer.send(diffAt(101, 101));
        peer.hold();
    };
    std::stop_source engine;
    auto sync = makeSync();
    sync->engine_stop = engine.get_token();
    Latch live;
    sync->callbacks.on_synced = [&] { live.raise(); };
    std::thread task([&] { sync->run(); });
    ASSERT_TRUE(live.wait());
    const auto start = Clock::now();
    engine.request_stop();
    task.join();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(exchange->wait_until([&] { return exchange->live_count_locked() == 0; }, 3s));
}

}  // namespace
