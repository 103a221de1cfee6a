/*
 * Tests the two market-data adapters by feeding them raw messages and recording each level they
 * emit through sink. The JSON depth adapter's table covers key handling, number parsing and
 * cut-off input. The fixed-layout binary packet adapter is checked on an entry count that follows
 * the packet length. Each message is copied into a heap buffer of its exact size so that
 * AddressSanitizer catches any over-read, and truncated and random inputs push on the scanner's
 * bounds. A level carries a side, a scaled price, a scaled quantity and a sequence taken from the
 * message or from the adapter's message count.
 */
#include "book/exchange_adapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Book::Side;

struct Level {
    Side side;
    std::int64_t price;
    std::int64_t quantity;
    std::uint64_t sequence;
    // The defaulted comparison and the printer below let EXPECT_EQ compare whole lists of levels
    // and show them on failure.
    bool operator==(const Level&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Level& l) {
    return os << (l.side == Side::Buy ? "buy " : "sell ") << l.quantity << "@" << l.price << " seq " << l.sequence;
}

// Hands the adapter the bytes in a heap buffer of exactly their size, so that a read past
// the last byte is caught by AddressSanitizer.
template <typename Adapter>
std::vector<Level> feed(Adapter& adapter, const std::string& bytes) {
    std::vector<Level> seen;
    adapter.sink = [&](const Book::MarketDataMsg& m) {
        // Every emitted message must be of kind 1, stamped with the adapter's own exchange and
        // symbol, and carry a positive time.
        EXPECT_EQ(m.kind, 1);
        EXPECT_EQ(m.exchange, adapter.exchange);
        EXPECT_EQ(m.symbol, adapter.symbol);
        EXPECT_GT(m.timestamp, 0);
        seen.push_back({m.side, m.price, m.quantity, m.sequence});
    };
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    bytes.copy(exact.get(), bytes.size());
    adapter.on_message(exact.get(), bytes.size());
    // The sink captures seen by reference, so it is cleared before seen goes out of scope while
    // the adapter may still be reused.
    adapter.sink = nullptr;
    return seen;
}

std::vector<Level> binance(const std::string& text) {
    Book::BinanceAdapter adapter;
    adapter.symbol = Book::Symbol::from_text("BNBBTC");
    return feed(adapter, text);
}

// Decimal texts are scaled by 10^8, so "0.0024" becomes 240000 and "10" becomes 1000000000.
constexpr std::int64_t E8 = 100000000;
const std::string example =
    R"({"e":"depthUpdate","E":123456789,"s":"BNBBTC","U":157,"u":160,"b":[["0.0024","10"]],"a":[["0.0026","100"]]})";

TEST(BinanceAdapter, ReadsTheDepthDiffExample) {
    // The sequence 160 is the value of the key u in the example.
    EXPECT_EQ(binance(example), (std::vector<Level>{{Side::Buy, 240000, 10 * E8, 160}, {Side::Sell, 260000, 100 * E8, 160}}));
}

struct TextCase {
    const char* why;
    std::string message;
    std::vector<Level> levels;
};

std::string one_bid(const std::string& price, const std::string& quantity) {
    // Builds a message with u = 7 and a single bid, so each row that uses it varies only the two
    // number texts.
    return R"({"u":7,"b":[[")" + price + R"(",")" + quantity + R"("]],"a":[]})";
}

TEST(BinanceAdapter, MessageTable) {
    // As the rows show, a number text is parsed as in C, scaled by 10^8 and truncated. A text that
    // fails to parse, is infinite or NaN, or leaves int64 once scaled gives 0. For example, "0.5"
    // followed by 28 zeros and "1e9" is cut to its first 31 characters, which drops "1e9" and
    // reads 0.5, giving 50000000.
    const TextCase cases[] = {
        {"without the key u the message count is the sequence", R"({"b":[["1","2"]],"a":[]})",
         {{Side::Buy, E8, 2 * E8, 1}}},
        {"an empty bid array still lets the asks be read as asks", R"({"u":5,"b":[],"a":[["3","4"]]})",
         {{Side::Sell, 3 * E8, 4 * E8, 5}}},
        {"several levels per side, in order, white space between", "{\"u\":9,\"b\":[[\"2\",\"1\"],\n [\"1\",\"1\"]],\"a\":[ [ \"3\" , \"1\" ] ]}",
         {{Side::Buy, 2 * E8, E8, 9}, {Side::Buy, E8, E8, 9}, {Side::Sell, 3 * E8, E8, 9}}},
        {"extra texts inside a level are skipped", R"({"u":1,"b":[["1","2","x"]],"a":[]})", {{Side::Buy, E8, 2 * E8, 1}}},
        {"white space may follow the colon of u", R"({"u": 42,"b":[["1","1"]]})", {{Side::Buy, E8, E8, 42}}},
        {"a u beyond 64 bits reads as 0", R"({"u":99999999999999999999,"b":[["1","1"]]})", {{Side::Buy, E8, E8, 0}}},
        {"a u without digits reads as 0", R"({"u":"x","b":[["1","1"]]})", {{Side::Buy, E8, E8, 0}}},
        {"a u that ends the message is not a key", R"({"b":[["1","1"]],"u":)", {{Side::Buy, E8, E8, 1}}},
        {"patterns are compact JSON only", R"({"u":1,"b": [["1","1"]],"a" :[["1","1"]]})", {}},
        {"a price text is read from its first 31 characters", one_bid("0.5" + std::string(28, '0') + "1e9", "1"),
         {{Side::Buy, 50000000, E8, 7}}},
        {"quantity 0 is passed on; the handler drops it", one_bid("1", "0.00000000"), {{Side::Buy, E8, 0, 7}}},
        {"leading white space and '+' read as in C", one_bid(" +1.5", "2abc"), {{Side::Buy, 150000000, 2 * E8, 7}}},
        {"a negative value is scaled and truncated toward zero", one_bid("-1", "1"), {{Side::Buy, -99999999, E8, 7}}},
        {"a text that is not a number reads as 0", one_bid("abc", "+-1"), {{Side::Buy, 0, 0, 7}}},
        {"infinity and NaN read as 0", one_bid("inf", "nan"), {{Side::Buy, 0, 0, 7}}},
        {"a value that overflows a double reads as 0", one_bid("1e400", "1"), {{Side::Buy, 0, E8, 7}}},
        {"a value beyond int64 once scaled reads as 0", one_bid("92233720368.54775807", "92233720368"),
         {{Side::Buy, 0, 9223372036800000000, 7}}},
        {"a level cut off after its quantity is still read", R"({"u":3,"b":[["1","2")", {{Side::Buy, E8, 2 * E8, 3}}},
        {"a level cut off inside its quantity ends the side", R"({"u":3,"b":[["1","2)", {}},
        {"a pattern that ends the message has no levels", R"({"u":3,"b":[)", {}},
        {"an empty message", "", {}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(binance(c.message), c.levels);
    }
}

TEST(BinanceAdapter, CountsMessagesAndEmitsOnlyWithASink) {
    Book::BinanceAdapter adapter;
    EXPECT_EQ(adapter.exchange, Book::Exchange::Binance);
    // No sink is set, yet the message is still counted, so the next message, which has no u, gets
    // sequence 2.
    adapter.on_message(example.data(), example.size());  // no sink: nothing to call
    EXPECT_EQ(feed(adapter, R"({"b":[["1","1"]]})").at(0).sequence, 2u);
    EXPECT_EQ(adapter.message_count, 2u);
}

TEST(BinanceAdapter, TruncatedAndMangledMessagesStayInsideTheBuffer) {
    std::size_t previous = 0;
    // Every prefix of the example, from empty to whole, is fed in its own exact-size buffer.
    for (std::size_t n = 0; n <= example.size(); ++n) {
        const auto levels = binance(example.substr(0, n));
        EXPECT_GE(levels.size(), previous) << "a longer prefix never yields fewer levels";
        previous = levels.size();
    }
    EXPECT_EQ(previous, 2u);

    // Random texts over the bytes the scanner cares about.
    const std::string alphabet = "\"[]{}ub:a,0123456789.e- \x01\xff";
    std::mt19937 rng(7);
    Book::BinanceAdapter adapter;
    for (int i = 0; i < 3000; ++i) {
        std::string text(std::uniform_int_distribution<std::size_t>(0, 60)(rng), ' ');
        for (char& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        // Rounds with i % 4 == 1 start inside an open bid array and rounds with i % 4 == 3 start
        // inside an open ask level, so the random text lands in level parsing.
        if (i % 2) text = (i % 4 == 1 ? "\"b\":[" : "\"a\":[[\"") + text;
        // Only the absence of a crash or a sanitizer report is checked here.
        feed(adapter, text);
    }
}

// Packet of the given length with big-endian (quantity, price) entries written at offsets.
struct Packet {
    std::string bytes;
    explicit Packet(std::size_t length) : bytes(length, '\0') {}
    // Each entry spans 12 bytes: the quantity, then the price, then a filler word that is never
    // read.
    Packet& entry(std::size_t offset, std::int32_t quantity, std::int32_t price) {
        put(offset, static_cast<std::uint32_t>(quantity));
        put(offset + 4, static_cast<std::uint32_t>(price));
        put(offset + 8, 0xdeadbeef);  // not read
        return *this;
    }
    void put(std::size_t at, std::uint32_t v) {
        // Writes the most significant byte first, so 0x01020304 is stored as the bytes 01 02 03
        // 04.
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    }
};

std::vector<Level> zerodha(const Packet& packet, std::uint64_t* count = nullptr) {
    Book::ZerodhaAdapter adapter;
    adapter.symbol = Book::Symbol::from_text("NIFTY");
    auto levels = feed(adapter, packet.bytes);
    // message_count is read here, before the adapter goes out of scope.
    if (count) *count = adapter.message_count;
    return levels;
}

TEST(ZerodhaAdapter, ShortPacketIsIgnoredAndNotCounted) {
    std::uint64_t count = 9;
    Packet p(67);
    // At 67 bytes the packet is one short of the 68-byte minimum, and it is filled with nonzero
    // bytes so that any parse would yield levels.
    p.bytes.assign(67, '\x01');
    EXPECT_TRUE(zerodha(p, &count).empty());
    EXPECT_EQ(count, 0u);
}

TEST(ZerodhaAdapter, MinimalPacketHoldsOneBidAndOneAsk) {
    std::uint64_t count = 0;
    // At 68 bytes there is room for one entry a side: the bid at 44 and the ask at 56. Prices
    // scale by 10^6 and quantities by 10^8, so 250 becomes 250000000, and the sequence is the
    // message count, 1.
    const auto levels = zerodha(Packet(68).entry(44, 3, 250).entry(56, -2, -7), &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(levels, (std::vector<Level>{{Side::Buy, 250000000, 3 * E8, 1}, {Side::Sell, -7000000, -199999999, 1}}));
}

TEST(ZerodhaAdapter, EntryCountFollowsLengthUpToTwenty) {
    // 100 bytes hold two entries a side, so the asks start at 44 + 24.
    EXPECT_EQ(zerodha(Packet(100).entry(56, 1, 1).entry(68, 2, 2)),
              (std::vector<Level>{{Side::Buy, 1000000, E8, 1}, {Side::Sell, 2000000, 2 * E8, 1}}));

    // At 524 bytes, (524 - 44) / 24 = 20 entries fit each side. At 600 bytes the same sum gives
    // 23, which the cap of twenty cuts back, so both lengths emit 40 levels.
    for (std::size_t length : {524u, 600u}) {
        SCOPED_TRACE(length);
        Packet p(length);
        // Forty consecutive 12-byte entries from offset 44 fill bytes 44 to 523, twenty bids
        // followed by twenty asks.
        for (std::int32_t i = 0; i < 40; ++i) p.entry(44 + 12 * static_cast<std::size_t>(i), i + 1, 1000 + i);
        if (length > 536) p.entry(524, 77, 77);  // beyond the twentieth ask: not read
        const auto levels = zerodha(p);
        ASSERT_EQ(levels.size(), 40u);
        for (std::size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(levels[i].side, i < 20 ? Side::Buy : Side::Sell);
            EXPECT_EQ(levels[i].quantity, static_cast<std::int64_t>(i + 1) * E8);
            EXPECT_EQ(levels[i].price, static_cast<std::int64_t>(1000 + i) * 1000000);
        }
    }
}

TEST(ZerodhaAdapter, AllZeroEntryIsSkippedButAZeroPriceAloneIsNot) {
    // At 92 bytes, (92 - 44) / 24 = 2 entries fit each side. The all-zero bid at 44 and the
    // zero-filled asks are skipped, while (5, 0) at 56 is kept.
    EXPECT_EQ(zerodha(Packet(92).entry(44, 0, 0).entry(56, 5, 0)), (std::vector<Level>{{Side::Buy, 0, 5 * E8, 1}}));
    // The extreme int32 values must scale into int64 exactly: INT32_MAX times 10^8 is about
    // 2.1e17, well inside the int64 range.
    const auto max = zerodha(Packet(68).entry(44, INT32_MAX, INT32_MIN));
    EXPECT_EQ(max.at(0).quantity, std::int64_t{INT32_MAX} * E8);
    EXPECT_EQ(max.at(0).price, std::int64_t{INT32_MIN} * 1000000);
}

}  // namespace
