/*
 * Tests the Binance ORDER_BOOK statement, first through parse_Binance_OrderBookStatement directly,
 * comparing the table symbol and instrument it fills or the error it throws, then as whole
 * statements through Parser::parse to see refusals reach the caller. The parser accepts any table
 * symbol up to int64's largest value, and the limit check comes on the dispatch path, so
 * 9223372036854775807 parses in the first test and is refused in the second.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "support/refusal.h"

namespace {

// "n 'symbol'" of the parsed statement, or the error text.
std::string parsed(const std::string& text) {
    // Tokenizing happens outside the try, so only statement parse errors become text.
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    try {
        const auto statement = parser.parse_Binance_OrderBookStatement();
        // For example, symbol 3.7 and instrument 'x' give "3 'x'", the fraction cut.
        return std::to_string(statement->tableSymbol) + " '" + statement->exchangeSymbol + "'";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(OrderBookStatement, ParsesAndRefuses) {
    struct Case {
        const char* why;
        std::string text;
        std::string outcome;
    };
    // 9223372036854775808 is one past int64's largest and gets a range message, while
    // 9223372036854775807 parses; a leading minus is its own token, so -1 fails the number check.
    const std::vector<Case> cases = {
        {"upper case", "SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BtcUsdt'", "3 'BtcUsdt'"},
        {"lower case, double quotes", "set binance order_book on symbol 12 symbol \"ethusdt\"", "12 'ethusdt'"},
        {"a fraction is cut", "SET BINANCE ORDER_BOOK ON SYMBOL 3.7 SYMBOL 'x'", "3 'x'"},
        {"what follows is not looked at", "SET BINANCE ORDER_BOOK ON SYMBOL 1 SYMBOL 'x'; drop table t", "1 'x'"},
        {"the text is kept as written", "SET BINANCE ORDER_BOOK ON SYMBOL 1 SYMBOL 'a&b/c'", "1 'a&b/c'"},
        {"no sign", "SET BINANCE ORDER_BOOK ON SYMBOL -1 SYMBOL 'x'", "Parse error: the table symbol should be a number"},
        {"ON missing", "SET BINANCE ORDER_BOOK SYMBOL 1 SYMBOL 'x'", "Parse error: expect token type on"},
        {"first SYMBOL missing", "SET BINANCE ORDER_BOOK ON 1 SYMBOL 'x'", "Parse error: expect token type symbol"},
        {"second SYMBOL missing", "SET BINANCE ORDER_BOOK ON SYMBOL 1 'x'", "Parse error: expect token type symbol"},
        {"instrument not quoted", "SET BINANCE ORDER_BOOK ON SYMBOL 1 SYMBOL x",
         "Parse error: expect biance symbol to be a token"},
        {"ends early", "SET BINANCE ORDER_BOOK ON SYMBOL 1", "Parse error: expect token type symbol"},
        {"past int64 never yields a slot", "SET BINANCE ORDER_BOOK ON SYMBOL 9223372036854775808 SYMBOL 'x'",
         "the table symbol 9223372036854775808 is out of range"},
        {"int64's largest", "SET BINANCE ORDER_BOOK ON SYMBOL 9223372036854775807 SYMBOL 'x'",
         "9223372036854775807 'x'"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.outcome) << c.why;
}

// The row's errors pass on to the caller; the executor's refusals come before anything runs.
TEST(OrderBookStatement, DispatchRowPassesTheExecutorsRefusalsOn) {
    struct Case {
        std::string text;
        std::string message;
    };
    // 100 and int64's largest exceed the limit, 96 passes it and fails the table lookup, and a
    // non-number fails in the parser before either check.
    const std::vector<Case> cases = {
        {"SET BINANCE ORDER_BOOK ON SYMBOL 100 SYMBOL 'BTCUSDT'", "the symbol 100 is greater than the max limit \n"},
        {"SET BINANCE ORDER_BOOK ON SYMBOL 9223372036854775807 SYMBOL 'x'",
         "the symbol 9223372036854775807 is greater than the max limit \n"},
        {"SET BINANCE ORDER_BOOK ON SYMBOL 96 SYMBOL 'BTCUSDT'", "no table with symbol 96 exist"},
        {"SET BINANCE ORDER_BOOK ON SYMBOL x SYMBOL 'BTCUSDT'", "Parse error: the table symbol should be a number"},
    };
    for (const Case& c : cases) {
        Lexer lexer(c.text);
        Parser parser(lexer.tokenize());
        // refusal wraps the parse call, and the text it yields is compared with the row's message.
        EXPECT_EQ(refusal([&] { parser.parse(); }), c.message) << c.text;
    }
}

}  // namespace
