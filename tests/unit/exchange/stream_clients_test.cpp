#include "exchange/stream_clients.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "exchange/standin_fixture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The test is the consumer of tradePacketsQueue (the normaliser is not running).
class StreamClients : public StandInTest {
protected:
    // tradePacketsQueue is a process-wide ring shared by every test in the binary, so popping
    // until try_pop fails is the only way to start from empty.
    static void drain() {
        tradePackets::webSocketDataPacket r;
        while (tradePackets::tradePacketsQueue.try_pop(r)) {
        }
    }
    void SetUp() override {
        StandInTest::SetUp();
        drain();
    }
    void TearDown() override {
        drain();
        StandInTest::TearDown();
    }
    static std::vector<tradePackets::webSocketDataPacket> taken() {
        std::vector<tradePackets::webSocketDataPacket> out;
        tradePackets::webSocketDataPacket r;
        while (tradePackets::tradePacketsQueue.try_pop(r)) out.push_back(r);
        return out;
    }
    // The record the client copies into each queued record; tests check that exchange 1, the
    // symbol, bookSymbol and slot 5 come back unchanged.
    static tradePackets::webSocketDataPacket templ(std::int32_t kind) {
        tradePackets::webSocketDataPacket r;
        r.exchange = 1;
        r.symbol = "BTCUSDT";
        std::memcpy(r.bookSymbol, "BTCUSDT", 7);
        r.kind = kind;
        r.symbolIndex = 5;
        return r;
    }
};

// Stream-name checks involve no connection: the symbol is lower-cased and the interval keeps its
// case, while stream_name refuses empty text, slashes, spaces, query and CR LF characters, and
// non-ASCII bytes, but accepts letters, digits, '.', '_' and '-'.
TEST(StreamTargets, KeepTheIntervalsCaseAndLowerTheSymbol) {
    EXPECT_EQ(BinanceHandler::kline_stream_target("BTCUSDT", "1m"), "/ws/btcusdt@kline_1m");
    EXPECT_EQ(BinanceHandler::kline_stream_target("BTCUSDT", "1M"), "/ws/btcusdt@kline_1M");
    EXPECT_EQ(BinanceHandler::trade_stream_target("BtcUsdt"), "/ws/btcusdt@trade");
    for (const char* bad : {"", "btc/../x", "BTC USDT", "a?b", "x\r\nHost: y", "1m&x", "\xc3\xa9"})
        EXPECT_FALSE(BinanceHandler::stream_name(bad)) << bad;
    for (const char* good : {"BTCUSDT", "1M", "a.b_c-9"}) EXPECT_TRUE(BinanceHandler::stream_name(good)) << good;
}

// Open candles, the text "true" and other messages are skipped; the closed one is queued once
// with the whole text and kind 2. The exchange's close ends the call.
TEST_F(StreamClients, KlineClientQueuesClosedCandlesOnly) {
    const std::string closed = klineEvent(1672515780000, "0.0020", "true", "1M");
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        peer.send(klineEvent(1672515780000, "0.0019", "false", "1M"));
        peer.send(klineEvent(1672515780000, "0.0019", "\"true\"", "1M"));
        peer.send("{\"result\":null,\"id\":1}");
        peer.send("not json");
        // Both nested texts check that the client's test for a closed candle survives depth it
        // cannot parse and goes on to the next message.
        peer.send(std::string(200000, '[') + std::string(200000, ']'));  // deep, but no candle
        peer.send("{\"k\":" + std::string(200000, '['));                  // deep and never closed
        peer.send(closed);
        peer.close();
    };
    // Kind 1 goes in on purpose; records[0].kind must still come out as 2.
    auto t = templ(1);  // the kline client sets kind 2 itself
    std::string interval = "1M";
    BinanceHandler::BinanceOHLCSync::run(t, interval);
    EXPECT_EQ(exchange->stream_targets(), (std::vector<std::string>{"/ws/btcusdt@kline_1M"}));
    const auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, closed);
    EXPECT_EQ(records[0].kind, 2);
    EXPECT_EQ(records[0].exchange, 1);
    EXPECT_EQ(records[0].symbolIndex, 5);
    EXPECT_EQ(records[0].symbol, "BTCUSDT");
    EXPECT_STREQ(records[0].bookSymbol, "BTCUSDT");
}

TEST_F(StreamClients, TradeClientQueuesEveryMessageAsIs) {
    const std::vector<std::string> sent = {tradeEvent(1, "0.29", "1", true), "{\"result\":null,\"id\":1}",
                                           tradeEvent(2, "0.30", "2", false)};
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        for (const std::string& text : sent) peer.send(text);
        peer.close();
    };
    BinanceHandler::BinanceTradeSync::run(templ(1));
    EXPECT_EQ(exchange->stream_targets(), (std::vector<std::string>{"/ws/btcusdt@trade"}));
    const auto records = taken();
    ASSERT_EQ(records.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(records[i].payload, sent[i]);
        EXPECT_EQ(records[i].kind, 1);
    }
}

// Nothing listens on port 1, so the connection is refused. The client must return with no output
// on stdout or stderr and nothing queued.
TEST_F(StreamClients, AnUnreachableHostEndsTheCallSilently) {
    ::setenv("QUORCORE_BINANCE_STREAM_HOST", "localhost:1", 1);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    BinanceHandler::BinanceTradeSync::run(templ(1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(taken().empty());
}

// With the ring full the client holds its message (none dropped) without spinning a core,
// delivers it once a slot frees, and its wait ends on the stop request.
TEST_F(StreamClients, AFullRingHoldsTheMessageAndTheWaitSeesStop) {
    tradePackets::webSocketDataPacket filler = templ(1);
    // Fills the ring until the guarded push fails; the count of 1023 checked later is its full
    // occupancy.
    while (try_push_guarded(tradePackets::tradePacketsQueue, tradePackets::tradePacketsProducers, filler)) {
    }
    std::atomic<bool> sent{false};
    exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int) {
        peer.send(tradeEvent(1, "1", "1", true));
        peer.send(tradeEvent(2, "1", "1", true));
        sent = true;
        // Keeps the connection open, so the client stays in its wait for a slot rather than ending
        // on a close.
        peer.hold();
    };
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::jthread client([&] {
        BinanceHandler::BinanceTradeSync::run(templ(1), stop.get_token());
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return sent.load(); }));
    // A spinning wait would use the whole interval on the processor; a backing-off one little.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(500ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double used = static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    // Process CPU time over a 500 ms sleep; under 0.25 s means less than half a core on average
    // was busy.
    EXPECT_LT(used, 0.25);
    // Still 1023: the client added nothing while the ring was full.
    EXPECT_EQ(tradePackets::tradePacketsQueue.pushed() - tradePackets::tradePacketsQueue.popped(), 1023u);
    tradePackets::webSocketDataPacket r;
    // Frees one slot, leaving 1022 records.
    ASSERT_TRUE(tradePackets::tradePacketsQueue.try_pop(r));
    std::vector<std::string> payloads;
    // Back at 1023 means the held message took the freed slot.
    ASSERT_TRUE(waitFor([&] {
        return tradePackets::tradePacketsQueue.pushed() - tradePackets::tradePacketsQueue.popped() == 1023u;
    }));
    // The first message took the freed slot; the second waits for the next one.
    stop.request_stop();
    ASSERT_TRUE(waitFor([&] { return returned.load(); }, 5s));
    for (const auto& record : taken()) payloads.push_back(record.payload);
    // 1022 fillers plus the first trade message; the second was never queued.
    ASSERT_EQ(payloads.size(), 1023u);
    // FIFO order puts the first trade last, which shows the message that got in was tradeEvent(1).
    EXPECT_EQ(payloads.back(), tradeEvent(1, "1", "1", true));
}

}  // namespace
