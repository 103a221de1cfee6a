/*
 * Tests the normaliser, which turns one stream record into a frame of big-endian 64-bit words on
 * PacketParseQueue. handle runs handle_trade_packet on the test thread, captures stderr and pops
 * every queued frame; word converts one word back to host order. A trade frame is seven words (56
 * bytes): slot, event time, trade id, price and quantity scaled by 1e8, trade time and maker flag.
 * A kline frame is ten words (80 bytes). The tests also cover messages that fail to parse, any
 * JSON layout, the nesting limit, records that are ignored, a full ring, scaled_decimal, and the
 * consuming thread.
 */
#include "exchange/trade_handler.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "tick/rings.h"

namespace {

// The test is the consumer of PacketParseQueue.
class NormaliserTest : public ::testing::Test {
protected:
    // PacketParseQueue is shared by every test, so leftovers from an earlier test must not be
    // counted.
    static void drain() {
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) {
        }
    }
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }

    // The default slot 3 is the value word 0 must carry in the trade tests.
    static tradePackets::webSocketDataPacket record(std::int32_t kind, std::string payload, std::int64_t slot = 3) {
        tradePackets::webSocketDataPacket r;
        r.exchange = 1;
        r.symbol = "BTCUSDT";
        std::memcpy(r.bookSymbol, "BTCUSDT", 7);
        r.payload = std::move(payload);
        r.kind = kind;
        r.symbolIndex = slot;
        return r;
    }

    // Runs the normaliser on r; the frames it queued and what it printed.
    static std::vector<HFTStorage::Packet> handle(tradePackets::webSocketDataPacket r, std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        tradeHandler::handle_trade_packet(r);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (err) *err = printed;
        std::vector<HFTStorage::Packet> out;
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) out.push_back(p);
        return out;
    }

    // Frames store each word big-endian; be64toh turns it back so the tests can compare plain
    // integers.
    static std::int64_t word(const HFTStorage::Packet& p, int i) {
        return static_cast<std::int64_t>(be64toh(static_cast<std::uint64_t>(p.words[i])));
    }
};

// The price, quantity and maker texts go in raw, so callers add their own quotes; cases can then
// pass a JSON number or text where the other is required.
std::string trade(const std::string& price, const std::string& quantity, const std::string& maker) {
    return "{\"e\":\"trade\",\"E\":1672515782136,\"s\":\"BNBBTC\",\"t\":12345,\"p\":" + price + ",\"q\":" + quantity +
           ",\"T\":1672515782134,\"m\":" + maker + ",\"M\":true}";
}

const std::string kKline =
    "{\"e\":\"kline\",\"E\":1672515782136,\"s\":\"BNBBTC\",\"k\":{\"t\":1672515780000,\"T\":1672515839999,"
    "\"s\":\"BNBBTC\",\"i\":\"1m\",\"f\":100,\"L\":200,\"o\":\"0.0010\",\"c\":\"0.0020\",\"h\":\"0.0025\","
    "\"l\":\"0.0015\",\"v\":\"1000\",\"n\":100,\"x\":true,\"q\":\"1.0000\",\"V\":\"500\",\"Q\":\"0.500\",\"B\":\"123456\"}}";

// Price "0.29" gives word 3 = 28999999 and quantity "1" gives word 4 = 100000000; the flag fills
// the last word.
TEST_F(NormaliserTest, TradeFrameBytesTruncateAndCarryTheMakerFlag) {
    for (const bool maker : {true, false}) {
        std::string err;
        const auto frames = handle(record(1, trade("\"0.29\"", "\"1\"", maker ? "true" : "false")), &err);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(err, "");
        const HFTStorage::Packet& f = frames[0];
        EXPECT_EQ(f.length, 56);
        // Raw bytes show the big-endian order directly, not just the decoded value.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f.words);
        // Word 0, the slot, big-endian: seven zero bytes, then 03.
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 3}));
        EXPECT_EQ(word(f, 1), 1672515782136);
        EXPECT_EQ(word(f, 2), 12345);
        EXPECT_EQ(word(f, 3), 28999999);  // 0.29 x 1e8 lies just below 29000000
        EXPECT_EQ(word(f, 4), 100000000);
        EXPECT_EQ(word(f, 5), 1672515782134);
        // The last eight bytes are the maker flag as 1 or 0, in big-endian order.
        EXPECT_EQ(std::vector<unsigned char>(bytes + 48, bytes + 56),
                  (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(maker ? 1 : 0)}));
    }
}

TEST_F(NormaliserTest, KlineFrameHoldsStartTimeThenOhlcvInOrder) {
    const auto frames = handle(record(2, kKline, 42));
    ASSERT_EQ(frames.size(), 1u);
    const HFTStorage::Packet& f = frames[0];
    EXPECT_EQ(f.length, 80);
    // Each value is scaled by 1e8. Open 0.0010 → 100000, high 0.0025 → 250000, low 0.0015 →
    // 150000, close 0.0020 → 200000, v 1000 → 100000000000, q 1.0000 → 100000000, V 500 →
    // 50000000000, Q 0.500 → 50000000. All follow slot 42 and the start time.
    const std::vector<std::int64_t> expected = {42, 1672515780000, 100000, 250000, 150000, 200000,
                                                100000000000, 100000000, 50000000000, 50000000};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(word(f, i), expected[i]) << "word " << i;
}

// Each bad message must print exactly one line that starts with the kind's prefix, and must queue
// nothing.
TEST_F(NormaliserTest, UnreadableMessagesPrintTheirKindsLineAndQueueNothing) {
    struct Case {
        std::int32_t kind;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {1, trade("0.29", "\"1\"", "true")},                 // price as a JSON number
        {1, trade("\"0.29\"", "\"1\"", "\"true\"")},         // maker flag as a text
        {1, trade("\"abc\"", "\"1\"", "true")},              // no decimal number
        {1, trade("\"0.29x\"", "\"1\"", "true")},            // trailing bytes
        {1, trade("\"1e300\"", "\"1\"", "true")},            // x 1e8 beyond int64
        {1, trade("\"92233720368.54775808\"", "\"1\"", "true")},  // just past int64 after scaling
        {1, trade("\"inf\"", "\"1\"", "true")},
        {1, "{\"result\":null,\"id\":1}"},                  // a control answer, no trade keys
        {1, "not json"},
        {2, "not json"},
        {2, "{\"e\":\"kline\",\"k\":{\"t\":1,\"o\":\"1\"}}"},  // missing fields
        {2, "{\"e\":\"kline\"}"},
        {2, "{\"k\":[1,2]}"},                              // "k" no object
        {1, trade("\"1\"", "\"1\"", "true") + "x"},          // bytes after the object
        {1, trade("\"1\"", "\"1\"", "true").substr(0, 60)},  // cut short
        {1, "{\"E\":1.5,\"t\":1,\"p\":\"1\",\"q\":\"1\",\"T\":1,\"m\":true}"},  // time not an integer
        {1, "{\"E\":1,\"t\":18446744073709551615,\"p\":\"1\",\"q\":\"1\",\"T\":1,\"m\":true}"},  // id past int64
        {1, "{\"E\":01,\"t\":1,\"p\":\"1\",\"q\":\"1\",\"T\":1,\"m\":true}"},  // no JSON number
        {1, "{\"E\":1,\"t\":1,\"p\":\"1\",\"q\":\"1\",\"T\":1,\"m\":tru}"},
        {1, "{\"E\":1,\"t\":1,\"p\":\"1\",\"q\":\"1\",\"T\":1,\"m\":true,\"x\":\"a\\qb\"}"},  // bad escape
        {1, "[1,2,3]"},
        {1, ""},
        {1, "\xEF\xBB\xBF" + trade("\"1\"", "\"1\"", "true")},           // a byte-order mark before it
        {1, trade("\"1\"", "\"1\"", "true") + std::string(1, '\0')},  // a NUL after it
    };
    for (const Case& c : cases) {
        std::string err;
        const auto frames = handle(record(c.kind, c.payload), &err);
        EXPECT_TRUE(frames.empty()) << c.payload;
        // Kind 1 is reported as Trade and any other kind here (2) as OHLC.
        const std::string prefix = std::string("[ERROR] handle_trade_packet ") + (c.kind == 1 ? "Trade" : "OHLC") +
                                   " parse error: ";
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << c.payload << " printed " << err;
        // One newline means one line per message, however the parse failed.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Any valid JSON layout: white space, members in another order, nested values and escapes in
// members the frame does not use.
TEST_F(NormaliserTest, ReadsAnyLayoutOfTheMessage) {
    // Traced: E 0, t -9, p "-3" → -300000000, q "2.5" → 250000000, T 7, m false → 0. "p2" is a
    // different member and does not replace p.
    const std::string text =
        " {\n \"m\" : false , \"extra\": {\"a\": [1, {\"b\": null}, \"x\\\"y\\u00e9\"]}, \"T\": 7,\"q\":\"2.5\","
        "\"p\":\"-3\", \"t\": -9, \"E\": 0, \"p2\": 1e5 }\r\n";
    const auto frames = handle(record(1, text));
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<std::int64_t> expected = {3, 0, -9, -300000000, 250000000, 7, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(word(frames[0], i), expected[i]) << "word " << i;
}

// A member's name is the name its escapes spell, and of a repeated member the last counts, as
// every JSON reader takes them; members the frame does not use pass whatever bytes or numbers
// they hold.
TEST_F(NormaliserTest, ReadsEscapedNamesAndTheLastOfARepeatedMember) {
    // The escaped name counts as "E" and comes after the first E, so word 1 is 5, not 1. The byte
    // 0xFF and 1e400 in unused members do not stop the frame.
    const std::string text = "{\"E\":1,\"t\":4,\"p\":\"1\",\"q\":\"1\",\"T\":2,\"m\":true,\"\\u0045\":5,"
                             "\"x\":\"\xFF\",\"y\":1e400}";
    const auto frames = handle(record(1, text));
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<std::int64_t> expected = {3, 5, 4, 100000000, 100000000, 2, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(word(frames[0], i), expected[i]) << "word " << i;
}

// At most 32 arrays and objects open at once, the outermost counted, as every exchange reader;
// the kline's inner object counts within its message.
TEST_F(NormaliserTest, NestingPast32IsRefused) {
    // n opening brackets then n closing ones, which raises the depth by n.
    const auto deep = [](int arrays) {
        return std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']');
    };
    // Puts member z before the message's final brace, so the depth counts from the outer object.
    const auto with = [](const std::string& message, const std::string& member) {
        return message.substr(0, message.size() - 1) + ",\"z\":" + member + "}";
    };
    const std::string trade_text = trade("\"1\"", "\"1\"", "true");
    // Cuts the closing "}}" so z lands inside "k"; the outer object plus "k" already make depth 2.
    const std::string kline_inner = kKline.substr(0, kKline.size() - 2) + ",\"z\":";
    struct Case {
        std::int32_t kind;
        std::string payload;
        bool framed;
    };
    // Trade: 1 + 31 = 32 passes and 1 + 32 = 33 is refused. Kline: 2 + 30 = 32 passes and 2 + 31
    // refused. 16 MiB of unclosed brackets must also be refused.
    const std::vector<Case> cases = {
        {1, with(trade_text, deep(31)), true},
        {1, with(trade_text, deep(32)), false},
        {2, kline_inner + deep(30) + "}}", true},
        {2, kline_inner + deep(31) + "}}", false},
        {1, "{\"z\":" + std::string(16u << 20, '['), false},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(handle(record(c.kind, c.payload), &err).size(), c.framed ? 1u : 0u) << c.payload.substr(0, 80);
        // A refused message must name the depth as its cause; a framed one must print nothing of
        // it.
        EXPECT_EQ(err.find("nested too deeply") != std::string::npos, !c.framed) << err;
    }
}

// Exchange 2, kind 0 and kind 3 produce no frame and no output at all.
TEST_F(NormaliserTest, OtherExchangesAndKindsAreIgnoredSilently) {
    auto other_exchange = record(1, trade("\"1\"", "\"1\"", "true"));
    other_exchange.exchange = 2;
    for (const auto& r : {other_exchange, record(0, kKline), record(3, "not json")}) {
        std::string err;
        EXPECT_TRUE(handle(r, &err).empty());
        EXPECT_EQ(err, "");
    }
}

// With the ring full the frame is counted in dropped rather than printed, and occupancy stays at
// 1023.
TEST_F(NormaliserTest, AFullRingDropsAndCountsWithoutALine) {
    HFTStorage::Packet filler{};
    filler.length = 8;
    while (HFTStorage::push_packet(filler)) {
    }
    const std::int64_t before = HFTStorage::dropped.load();
    auto r = record(1, trade("\"1\"", "\"1\"", "true"));
    ::testing::internal::CaptureStderr();
    tradeHandler::handle_trade_packet(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(HFTStorage::dropped.load(), before + 1);
    EXPECT_EQ(HFTStorage::PacketParseQueue.pushed() - HFTStorage::PacketParseQueue.popped(), 1023u);
}

// Sets a comma locale, then restores the saved one at the end.
TEST(ScaledDecimal, IsFreeOfTheProcessLocale) {
    // A locale whose decimal point is a comma would make strtod stop at "0".
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    // Skips when neither comma locale is installed, since the check would prove nothing under a
    // point locale.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no comma locale installed";
    EXPECT_EQ(tradeHandler::scaled_decimal("2.5"), 250000000);
    EXPECT_THROW(tradeHandler::scaled_decimal("2,5"), std::invalid_argument);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// -0.29 gives -28999999, truncated toward zero. 92233720368 × 1e8 = 9223372036800000000 fits in
// int64, but -92233720369 × 1e8 falls below its minimum. Empty text is invalid and nan is out of
// range.
TEST(ScaledDecimal, TruncatesTowardZeroAndRefusesWhatDoesNotFit) {
    EXPECT_EQ(tradeHandler::scaled_decimal("-0.29"), -28999999);
    EXPECT_EQ(tradeHandler::scaled_decimal("92233720368"), 9223372036800000000);
    EXPECT_THROW(tradeHandler::scaled_decimal("-92233720369"), std::out_of_range);
    EXPECT_THROW(tradeHandler::scaled_decimal(""), std::invalid_argument);
    EXPECT_THROW(tradeHandler::scaled_decimal("nan"), std::out_of_range);
}

// The thread consumes tradePacketsQueue; slots 0, 1 and 2 must come out in that order as word 0.
TEST_F(NormaliserTest, TheThreadTurnsQueuedMessagesIntoFramesUntilStopped) {
    std::jthread normaliser(tradeHandler::normalise_messages);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(try_push_guarded(tradePackets::tradePacketsQueue, tradePackets::tradePacketsProducers,
                                     record(1, trade("\"1\"", "\"2\"", "true"), i)));
    std::vector<HFTStorage::Packet> frames;
    ASSERT_TRUE(waitFor([&] {
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) frames.push_back(p);
        return frames.size() == 3;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(word(frames[i], 0), i);
    // jthread's destructor would also request stop and join; stopping here ends the loop before
    // the fixture drains.
    normaliser.request_stop();
}

}  // namespace
