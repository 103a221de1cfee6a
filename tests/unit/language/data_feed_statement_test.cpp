/*
 * Drives the Binance live-orders and OHLC statement parsers from lexed text and checks either the
 * fields they fill or the exact error text they throw. parsedLive and parsedOhlc flatten a parsed
 * statement into one string, or return the exception's text, so each table row compares a single
 * value. A third test sends whole statements through Parser::parse, checking that the dispatch
 * path carries both parser errors and the executors' refusals back to the caller.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"
#include "support/refusal.h"

namespace {

// "n 'symbol'" (and " 'interval'" for OHLC) of the parsed statement, or the error text.
std::string parsedLive(const std::string& text) {
    // Tokenizing happens outside the try, so only errors from the statement parse are turned into
    // text; a lexing failure would escape to the test.
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    try {
        const auto s = parser.parser_binance_live_orders_statements();
        // The layout matches the table rows, e.g. table symbol 3 and instrument BtcUsdt give "3
        // 'BtcUsdt'".
        return std::to_string(s->tableSymbol) + " '" + s->exchangeSymbol + "'";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Same as parsedLive but for the OHLC statement, adding the interval as a third quoted field, e.g.
// "2 'BTCUSDT' '1M'".
std::string parsedOhlc(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    try {
        const auto s = parser.parse_binance_live_ohlc_statement();
        return std::to_string(s->tableSymbol) + " '" + s->exchangeSymbol + "' '" + s->interval + "'";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// One table row: why is streamed with a failure so the row can be told apart, text is the
// statement, and outcome is the expected flattened result or error text.
struct Case {
    const char* why;
    std::string text;
    std::string outcome;
};

TEST(DataFeedStatements, LiveOrdersParsesAndRefuses) {
    // Rows cover any letter case, cutting a fractional table symbol, ignoring tokens after the
    // instrument, and each refusal; 9223372036854775808 is one past int64's largest value and is
    // refused with a range message rather than a parse error.
    const std::vector<Case> cases = {
        {"upper case", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BtcUsdt'", "3 'BtcUsdt'"},
        {"lower case, double quotes", "set binance data feed live orders on symbol 12 symbol \"x\"", "12 'x'"},
        {"a fraction is cut", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3.9 SYMBOL 'x'", "3 'x'"},
        {"what follows is ignored", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 1 SYMBOL 'x'; drop t", "1 'x'"},
        {"ORDERS missing", "SET BINANCE DATA FEED LIVE ON SYMBOL 1 SYMBOL 'x'", "Parse error: expect token type orders"},
        {"no sign", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL -1 SYMBOL 'x'", "Parse error: expect token type number"},
        {"second SYMBOL missing", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 1 'x'",
         "Parse error: expect token type symbol for binance\n"},
        {"instrument not quoted", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 1 SYMBOL x",
         "Parse error: expect symbol to be a string"},
        {"past int64", "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 9223372036854775808 SYMBOL 'x'",
         "the table symbol 9223372036854775808 is out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsedLive(c.text), c.outcome) << c.why;
}

TEST(DataFeedStatements, OhlcParsesAndRefuses) {
    // The interval is a quoted string kept as written, so '1M' and '1m' stay distinct; the short
    // forms without FEED or DATA are refused, naming the first keyword that is missing.
    const std::vector<Case> cases = {
        {"interval kept as written", "SET BINANCE DATA FEED OHLC '1M' ON SYMBOL 2 SYMBOL 'BTCUSDT'", "2 'BTCUSDT' '1M'"},
        {"lower case", "set binance data feed ohlc \"1m\" on symbol 2 symbol 'x';", "2 'x' '1m'"},
        {"interval not quoted", "SET BINANCE DATA FEED OHLC 1m ON SYMBOL 2 SYMBOL 'x'",
         "Parse error: expect time to be string"},
        {"short form without FEED", "SET BINANCE DATA OHLC '1m' ON SYMBOL 2 SYMBOL 'x'",
         "Parse error: expect token type feed"},
        {"short form without DATA", "SET BINANCE OHLC '1m' ON SYMBOL 2 SYMBOL 'x'", "Parse error: expect token type data"},
        {"ON missing", "SET BINANCE DATA FEED OHLC '1m' SYMBOL 2 SYMBOL 'x'", "Parse error: expect token type on"},
        {"number missing", "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL SYMBOL 'x'", "Parse error: expect token type number"},
        {"second SYMBOL missing", "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 2 'x'", "Parse error: expect TokeTypeSymbol"},
        {"instrument not quoted", "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 2 SYMBOL x",
         "Parse error: binance symbol should be string"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsedOhlc(c.text), c.outcome) << c.why;
}

// The dispatch rows reach the parsers and pass their errors and the executors' refusals on.
TEST(DataFeedStatements, DispatchRowsPassErrorsOn) {
    // Symbol 100 is refused as over the limit, while 97 passes that check and fails the table
    // lookup; the last two rows show parser errors reaching the caller unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 100 SYMBOL 'BTCUSDT'", "the symbol 100 is greater than the max limit \n"},
        {"SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 97 SYMBOL 'BTCUSDT'", "no table with symbol 97 exist"},
        {"SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 97 SYMBOL 'BTCUSDT'", "no table with symbol 97 exist"},
        {"SET BINANCE DATA OHLC '1m' ON SYMBOL 2 SYMBOL 'x'", "Parse error: expect token type feed"},
        {"SET BINANCE OHLC '1m' ON SYMBOL 2 SYMBOL 'x'", "Parse error: expect token type data"},
    };
    // Each row gets a fresh lexer and parser, since the parser keeps its position in the token
    // list.
    for (const auto& [text, message] : cases) {
        Lexer lexer(text);
        Parser parser(lexer.tokenize());
        // refusal wraps the parse call, and the text it yields for the thrown error is compared
        // with the row's message.
        EXPECT_EQ(refusal([&] { parser.parse(); }), message) << text;
    }
}

}  // namespace
