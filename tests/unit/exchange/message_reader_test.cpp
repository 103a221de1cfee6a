/*
 * Tests ExchangeJson::read_members, which checks a text as a JSON object and fills one Value per
 * requested name with its kind and raw text. It also tests the helpers that walk, decode and read
 * those values. Acceptance is compared case by case with nlohmann::json. The one extra rule,
 * refusing nesting past 32 containers, is checked, including on a 16 MiB run of brackets. The last
 * test drives three Binance message readers, load_snapshot, depth_update_ids and closed_candle,
 * through the same limit, wrong kinds, missing members and 200000-entry arrays.
 */
#include "exchange/message_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "book/market_data_handler.h"
#include "exchange/binance_sync.h"
#include "exchange/stream_clients.h"

namespace {

using ExchangeJson::Kind;
using ExchangeJson::Value;

// Asks for one empty name, so the call only has to check the text; invalid_argument is the
// reader's refusal.
bool accepted(const std::string& text) {
    static constexpr std::string_view kNone[] = {""};
    Value v[1];
    try {
        ExchangeJson::read_members(text, kNone, v);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Same read as accepted, but returns the refusal message, or an empty string when the text is
// accepted.
std::string refusal(const std::string& text) {
    static constexpr std::string_view kNone[] = {""};
    Value v[1];
    try {
        ExchangeJson::read_members(text, kNone, v);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// A document with n containers open at its deepest point: an object and n - 1 arrays.
std::string nested(int n, const std::string& inner = "1") {
    // For example, nested(3) is {"x":[[1]]}: the object and two arrays. An inner of "[]" or "{}"
    // adds one more container.
    return "{\"x\":" + std::string(static_cast<std::size_t>(n - 1), '[') + inner +
           std::string(static_cast<std::size_t>(n - 1), ']') + "}";
}

// The reader takes exactly what the library reader takes, so a message reads as before;
// only nesting past 32 is refused on top.
TEST(MessageReader, AcceptsWhatTheLibraryAccepts) {
    // The list mixes documents both readers should take and ones both should refuse. It includes
    // raw non-ASCII bytes and strings built with an explicit length so an embedded zero byte is
    // kept; only agreement with nlohmann::json::accept is checked.
    const std::vector<std::string> cases = {
        R"({})", R"( {"a" : 1 , "b":[true,false,null,{"c":"d"}]} )", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}\r\n\t",
        R"({"a":-0,"b":0.5e-3,"c":1E+2,"d":-12.75})", R"({"a":18446744073709551616,"b":-9223372036854775809})",
        R"({"a":1e400})", R"({"a":-1e400})", R"({"a":1e-400})", "{\"a\":1" + std::string(400, '0') + "}",
        R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", R"({"a":"\uD83D"})", R"({"a":"\uDE00"})",
        R"({"a":"\uD83Dx"})", R"({"a":"\u12"})", R"({"a":"\x"})", "{\"a\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
        "{\"a\":\"\xC3\"}", "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xFF\"}", "{\"a\":\"\x01\"}", std::string("{\"a\":1}\0", 8), std::string("{\"a\":1} \0x", 10), std::string("{\"a\":\0", 6),
        std::string("{\"a\":1\0}", 8), std::string("{\"a\":\"\0\"}", 9), R"({"a":01})", R"({"a":+1})",
        R"({"a":.5})", R"({"a":1.})", R"({"a":1e})", R"({"a":-})", R"({"a":tru})", R"({"a":1,})", R"({,})",
        R"({"a" 1})", R"({a:1})", R"({"a":1}})", R"({"a":1} x)", R"({"a":[1,]})", R"({"a":[1 2]})", "",
        "   ", R"({"a":)", R"({"a":[)", "\xEF\xBB{}", R"({'a':1})", "{\"a\":\"unterminated}",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(accepted(text), nlohmann::json::accept(text)) << text;
}

TEST(MessageReader, RefusesNestingPast32WithoutBuildingIt) {
    // 32 containers are the most allowed. nested(31, "[]") also reaches 32, while a string inner
    // adds none.
    EXPECT_TRUE(accepted(nested(32)));
    EXPECT_TRUE(accepted(nested(31, "[]")));
    EXPECT_TRUE(accepted(nested(32, "\"x\"")));
    // Each case reaches 33 containers: nested(32, "[]") and nested(32, "{}") through their inner
    // value, and nested(33, "") with an empty innermost array.
    for (const std::string& deep : {nested(33), nested(32, "[]"), nested(32, "{}"), nested(33, "")}) {
        EXPECT_NE(refusal(deep).find("nested too deeply"), std::string::npos) << deep;
    }
    // A hostile peer's message: the refusal comes at the 33rd bracket, not at the end.
    const std::string brackets(16u << 20, '[');
    // Byte 32 is the zero-based offset of the 33rd '['.
    EXPECT_EQ(refusal(brackets), "JSON syntax error at byte 32: nested too deeply");
    // The object opened at byte 0 is the first container and the brackets start at byte 5. So the
    // 32nd bracket, at byte 5 + 31 = 36, is the 33rd container.
    EXPECT_EQ(refusal("{\"k\":" + brackets), "JSON syntax error at byte 36: nested too deeply");
}

TEST(MessageReader, MembersAreTheLastOfTheirNameWithTheirKindAndText) {
    static constexpr std::string_view kNames[] = {"U", "s", "b", "m", "gone", "x"};
    Value v[6];
    ExchangeJson::read_members(
        R"({"U":1,"s":"a\"b","b":[["1","2"]],"m":null,"U":160,"\u0078":{"y":[]},"x ":true})", kNames, v);
    EXPECT_EQ(v[0].kind, Kind::number);
    EXPECT_EQ(v[0].text, "160") << "the last of a repeated name, as the library keeps";
    EXPECT_EQ(v[1].kind, Kind::string);
    // text keeps the raw characters between the quotes, escapes included; decoded resolves them.
    EXPECT_EQ(v[1].text, R"(a\"b)");
    EXPECT_EQ(ExchangeJson::decoded(v[1]), "a\"b");
    EXPECT_EQ(v[2].kind, Kind::array);
    EXPECT_EQ(v[2].text, R"([["1","2"]])");
    EXPECT_EQ(v[3].kind, Kind::null);
    EXPECT_EQ(v[4].kind, Kind::none);
    EXPECT_EQ(v[5].kind, Kind::object) << "an escaped name is compared decoded";
    EXPECT_EQ(v[5].text, R"({"y":[]})");

    std::vector<std::string> entries;
    // The outer walk yields the one inner array and the inner walk its two strings, each decoded.
    ExchangeJson::for_each_element(v[2], [&](const Value& level) {
        ExchangeJson::for_each_element(level, [&](const Value& e) { entries.push_back(ExchangeJson::decoded(e)); });
    });
    EXPECT_EQ(entries, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(ExchangeJson::decoded(Value{Kind::string, R"(\u00e9\uD83D\uDE00\n\/)", true}),
              "\xC3\xA9\xF0\x9F\x98\x80\n/");

    for (const char* not_object : {"[1]", "1", "\"x\"", "null"})
        EXPECT_NE(refusal(not_object).find("not an object"), std::string::npos) << not_object;
}

TEST(MessageReader, UnsignedIntegersAreWhatTheLibraryReadsAsUnsigned) {
    // unsigned_integer must agree with the library. Plain digits up to 18446744073709551615
    // qualify; one more, a minus sign even on zero, a fraction or an exponent do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0", true},     {"160", true},  {"18446744073709551615", true}, {"18446744073709551616", false},
        {"-0", false},   {"-1", false},  {"1.0", false},                 {"1e2", false},
    };
    for (const auto& [text, unsigned_id] : cases) {
        EXPECT_EQ(ExchangeJson::unsigned_integer(Value{Kind::number, text}).has_value(), unsigned_id) << text;
        EXPECT_EQ(nlohmann::json::parse(text).is_number_unsigned(), unsigned_id) << text;
    }
    // Digit text alone is not enough: the Value must be of number kind.
    EXPECT_FALSE(ExchangeJson::unsigned_integer(Value{Kind::string, "1"}).has_value());
}

// The three readers of exchange messages other than the normaliser's, each at the edge of
// the nesting limit, with wrong kinds and with huge flat arrays, which cost no tree.
TEST(ExchangeMessages, NestingKindsAndHugeArrays) {
    const Book::Symbol symbol = Book::Symbol::from_text("BTCUSDT");
    Book::MarketDataHandler handler;
    // Clearing the book first makes each case load into an empty book, and any exception counts as
    // a refusal.
    const auto snapshot_ok = [&](const std::string& body) {
        handler.get_or_create_book(Book::Exchange::Binance, symbol)->clear();
        try {
            BinanceHandler::load_snapshot(handler, symbol, body);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto ids_ok = [](const std::string& text) {
        try {
            BinanceHandler::depth_update_ids(text);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // deep(n) nests n - 1 arrays, so under one object member it makes n containers. The kline puts
    // it under two objects, hence deep(31) for 32 and deep(32) for 33.
    const auto deep = [](int n) { return std::string(static_cast<std::size_t>(n - 1), '[') + std::string(static_cast<std::size_t>(n - 1), ']'); };
    std::string many_levels, many_empty;
    // Builds 200000 levels, with prices cycling through 1 to 1000 and quantity "0", and as many
    // empty arrays. The texts are large but flat.
    for (int i = 0; i < 200000; ++i) {
        many_levels += std::string(i ? "," : "") + "[\"" + std::to_string(i % 1000 + 1) + "\",\"0\"]";
        many_empty += i ? ",[]" : "[]";
    }
    struct Case {
        const char* why;
        std::string snapshot, diff, kline;
        bool ok;
    };
    // Each row feeds all three readers, and all three must accept, or all refuse, as ok says.
    const std::vector<Case> cases = {
        {"valid", R"({"lastUpdateId":5,"bids":[["1","1"]],"asks":[]})", R"({"U":1,"u":2,"b":[["1","1"]],"a":[]})",
         R"({"e":"kline","k":{"t":1,"x":true}})", true},
        {"32 deep", "{\"lastUpdateId\":5,\"x\":" + deep(32) + "}", "{\"U\":1,\"u\":2,\"x\":" + deep(32) + "}",
         "{\"k\":{\"x\":true,\"y\":" + deep(31) + "}}", true},
        {"33 deep", "{\"lastUpdateId\":5,\"x\":" + deep(33) + "}", "{\"U\":1,\"u\":2,\"x\":" + deep(33) + "}",
         "{\"k\":{\"x\":true,\"y\":" + deep(32) + "}}", false},
        {"ids and flag of the wrong kind", R"({"lastUpdateId":"5"})", R"({"U":1,"u":"2"})", R"({"k":{"x":"true"}})",
         false},
        {"sides of the wrong kind", R"({"lastUpdateId":5,"bids":{"1":"1"}})", R"({"U":1.5,"u":2})", R"({"k":[true]})",
         false},
        {"members missing", R"({"bids":[]})", R"({"u":2})", R"({"k":{}})", false},
        {"huge flat arrays", "{\"lastUpdateId\":5,\"bids\":[" + many_levels + "]}",
         "{\"U\":1,\"u\":2,\"b\":[" + many_levels + "]}", "{\"k\":{\"x\":true,\"n\":[" + many_empty + "]}}", true},
        {"huge arrays of empty levels", "{\"lastUpdateId\":5,\"bids\":[" + many_empty + "]}",
         "{\"U\":1,\"u\":2,\"b\":[" + many_empty + "}", "{\"k\":{\"x\":true,\"n\":[" + many_empty + "}}", false},
    };
    // In the last row the snapshot is well-formed, so it fails on its empty levels. The diff and
    // the kline lack their closing ']' and fail as malformed.
    for (const Case& c : cases) {
        EXPECT_EQ(snapshot_ok(c.snapshot), c.ok) << c.why;
        EXPECT_EQ(ids_ok(c.diff), c.ok) << c.why;
        EXPECT_EQ(BinanceHandler::closed_candle(c.kline), c.ok) << c.why;
    }
}

}  // namespace
