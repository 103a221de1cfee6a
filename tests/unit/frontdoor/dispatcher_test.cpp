/*
 * Tests the statement front door: the exact bytes of the success and error result texts, and the
 * terminal form of those texts. It also checks how dispatch picks a table row from the leading
 * token kinds of the first statement, and whether a row's exception becomes an error object or
 * escapes. The outcome helper lexes and parses a text, then runs either the parser's own table
 * through parse() or a test table through dispatch. It folds a result or an exception into one
 * comparable string. The echo helpers and formatText are checked last.
 */
#include "frontdoor/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "support/refusal.h"

namespace {

using T = TokenType;

// The message expected when the first token begins no known statement, or when there is no token
// at all.
const std::string unsupported =
    "Unsupported SQL statement or missing statement type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)";
// The answer expected when a known first word such as FETCH or SET is not followed by the tokens
// of any full row: an error object is returned, nothing is thrown.
const std::string noSuchCommand = "{\"success\": false, \"error\": \"\\u001b[31mno such command exist\\u001b[0m\"}";

// "result:" + the result text, or "throws:" + the message of what passed on.
std::string outcome(const std::string& text, const std::vector<DispatchRow>* table = nullptr) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    try {
        // The "result:" and "throws:" prefixes keep a returned text that equals an exception
        // message apart from the exception itself.
        return "result:" + (table ? dispatch(parser, *table) : parser.parse());
    } catch (const std::exception& e) {
        return std::string("throws:") + e.what();
    }
}

TEST(ResultTexts, ExactBytes) {
    const std::string success = successObjectText();
    EXPECT_EQ(success, "{\"suceess\" : true}");
    EXPECT_EQ(success.size(), 18u);
    EXPECT_EQ(errorObjectText("Parse error: Expected FROM keyword"),
              "{\"success\": false, \"error\": \"\\u001b[31mParse error: Expected FROM keyword\\u001b[0m\"}");
    // Neither a message's quotes and backslashes nor its control bytes can break the string.
    EXPECT_EQ(errorObjectText("a \"b\\\"\n\t"),
              "{\"success\": false, \"error\": \"\\u001b[31ma \\\"b\\\\\\\"\\u000a\\u0009\\u001b[0m\"}");
}

// The shell's form: an error object's two colour codes become escape bytes, nothing else does.
TEST(ResultTexts, TerminalTextTurnsOnlyTheColourCodes) {
    const struct {
        std::string result;
        std::string shown;
    } cases[] = {
        {errorObjectText("No database selected"),
         "{\"success\": false, \"error\": \"\x1b[31mNo database selected\x1b[0m\"}"},
        {errorObjectText("a\x1b[2J\n"), "{\"success\": false, \"error\": \"\x1b[31ma\\u001b[2J\\u000a\x1b[0m\"}"},
        {errorObjectText(""), "{\"success\": false, \"error\": \"\x1b[31m\x1b[0m\"}"},
        // Not an error object: as it is.
        {successObjectText(), successObjectText()},
        {"[{\"v\":\"\\u001b[31m\"}]", "[{\"v\":\"\\u001b[31m\"}]"},
        {"{\"success\": false, \"error\": \"\\u001b[31m\"}", "{\"success\": false, \"error\": \"\\u001b[31m\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminalText(c.result), c.shown) << c.result;
}

TEST(Dispatch, FirstWordsOfTheEngineTable) {
    struct Case {
        const char* why;
        std::string text;
        std::string outcome;
    };
    // FETCH or SET followed by the wrong words answers noSuchCommand. Any other first token
    // throws. Only the first statement is read, so a later statement can change neither outcome.
    const std::vector<Case> cases = {
        {"FETCH without INDICATOR", "fetch x", "result:" + noSuchCommand},
        {"FETCH alone", "FETCH", "result:" + noSuchCommand},
        {"SET without BINANCE", "set x = 1", "result:" + noSuchCommand},
        {"SET BINANCE with another word", "set binance foo", "result:" + noSuchCommand},
        {"SET that ends early", "set", "result:" + noSuchCommand},
        {"word that begins no statement", "from t", "throws:" + unsupported},
        {"identifier", "hello", "throws:" + unsupported},
        {"number", "42", "throws:" + unsupported},
        {"empty text", "", "throws:" + unsupported},
        {"only the first statement counts", "fetch x; select * from t", "result:" + noSuchCommand},
        {"a second statement is never looked at", "from t; fetch x", "throws:" + unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.why;
}

TEST(Dispatch, NoTokenAtAllIsUnsupported) {
    // A parser built with no tokens, not even the end of input, must still refuse with the usual
    // message.
    Parser parser(std::vector<Token*>{});
    EXPECT_EQ(refusal([&] { parser.parse(); }), unsupported);
}

// Rows made for the test: they show what the engine's rows do with errors and order.
std::string throwsRuntime(Parser& p) {
    // Advancing before the throw shows that a row may use tokens and still have its failure
    // handled by its RowErrors setting.
    p.advance();
    throw std::runtime_error("Parse error: Expected FROM keyword");
}
// std::stoi throws std::out_of_range here, and the test expects the message "stoi". So a caught
// row handles exceptions other than runtime_error too.
std::string throwsOutOfRange(Parser&) { return std::to_string(std::stoi("99999999999")); }
std::string answersSuccess(Parser& p) {
    p.advance();
    return successObjectText();
}
std::string answersLong(Parser&) { return "long row"; }

TEST(Dispatch, CaughtRowsAnswerTheErrorObjectAndOthersPassOn) {
    // Each longer row sits before the row that is its prefix. "set binance data feed" lacks LIVE,
    // so it falls through to the SET row. DROP has no row and throws unsupported. A caught row
    // that returns normally passes its text through unchanged.
    const std::vector<DispatchRow> table = {
        {{T::SELECT}, RowErrors::caught, throwsRuntime},
        {{T::DELETE}, RowErrors::caught, throwsOutOfRange},
        {{T::CREATE, T::HFT}, RowErrors::passesOn, throwsRuntime},
        {{T::CREATE}, RowErrors::caught, answersSuccess},
        {{T::USE}, RowErrors::caught, answersLong},
        {{T::SET, T::binance, T::data, T::feed, T::live}, RowErrors::passesOn, answersLong},
        {{T::SET}, RowErrors::caught, answersSuccess},
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select x", "result:" + errorObjectText("Parse error: Expected FROM keyword")},
        {"delete", "result:" + errorObjectText("stoi")},
        {"create hft table t", "throws:Parse error: Expected FROM keyword"},
        {"create table t", "result:{\"suceess\" : true}"},
        {"use shop", "result:long row"},
        {"set binance data feed live", "result:long row"},
        {"set binance data feed", "result:{\"suceess\" : true}"},  // a missing token matches no kind
        {"drop t", "throws:" + unsupported},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text, &table), expected) << text;
}

TEST(Echoes, TextsOnStandardOutput) {
    EnableStatement enable;
    enable.ticks = 5;
    enable.tableName = "Trades";
    FetchIndicatorStatement fetch;
    fetch.symbol = 7;
    AddHftIndicatorStatement file;
    file.filePath = "/tmp/x.cpp";
    testing::internal::CaptureStdout();
    // echoEnable and echoFetchIndicator end without a line break, so their texts run together, and
    // only echoIndicatorFile ends with "\n".
    echoEnable(enable);
    echoFetchIndicator(fetch);
    echoIndicatorFile(file);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "the ticks is 5 and tableName is Tradesthe symbol is 7 the file path is /tmp/x.cpp\n");
}

TEST(FormatText, FillsHolesInOrder) {
    EXPECT_EQ(formatText("no holes"), "no holes");
    EXPECT_EQ(formatText("{} and {}", 1, std::string("b")), "1 and b");
    EXPECT_EQ(formatText("{}{}", -2, 'c'), "-2c");
    // Holes are filled left to right. A hole with no argument stays as "{}", a surplus argument is
    // dropped, and true prints as 1.
    EXPECT_EQ(formatText("{} {}", 1), "1 {}");
    EXPECT_EQ(formatText("{}", 1, 2), "1");
    EXPECT_EQ(formatText("x{}y", true), "x1y");
    EXPECT_EQ(formatText("{}", "{}"), "{}");  // an argument's own braces are not holes
}

}  // namespace
