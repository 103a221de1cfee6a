/*
 * Tests the parsers of the tick statements (FETCH INDICATOR, ENABLE BATCH WRITING, ENABLE
 * STRATEGY, ADD INDICATOR and the two FROM FILE forms) by calling each Parser method directly,
 * then through Parser::parse, which picks the row by the leading words. Parsed pairs a Lexer with
 * the Parser built from its tokens, and failure() turns whatever a parser throws into its message
 * so that tables of cases can compare plain text. The dispatch tests check which errors parse()
 * returns as error object text and which it lets propagate, and what is echoed to stdout before an
 * executor runs. TickStatementRows runs in a temporary folder with the InitalStorage plug-in maps
 * emptied for each test and restored after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tick/plugin_folders.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One command text with its lexer, for the parsers that run nothing.
struct Parsed {
    // The members are initialised in declaration order, so lexer exists before tokenize() is
    // called on it here; declaring parser above lexer would tokenize an unconstructed object.
    explicit Parsed(const std::string& text) : lexer(text), parser(lexer.tokenize()) {}
    Lexer lexer;
    Parser parser;
};

// The six parsers as the tables below call them.
using Parse = std::function<void(Parser&)>;
// Each lambda runs one parser method and discards the statement it returns, so the case tables can
// name the parser and look only at whether and what it throws.
const Parse fetch = [](Parser& p) { p.parseFetchIndicatorStatement(); };
const Parse enable = [](Parser& p) { p.parseEnableStatement(); };
const Parse strategy = [](Parser& p) { p.parseAddStrategystatement(); };
const Parse indicator = [](Parser& p) { p.parseAddIndicatorOnTableStatement(); };
const Parse strategyFile = [](Parser& p) { p.parseAddHftStrategyStatement(); };
const Parse indicatorFile = [](Parser& p) { p.parseAddHftIndicatorStatement(); };

// The message of what parse throws, or "accepted".
std::string failure(const std::string& text, const Parse& parse) {
    // A fresh lexer and parser for each text, so no state carries over from one case to the next.
    Parsed p(text);
    try {
        parse(p.parser);
    } catch (const std::exception& e) {
        // Any std::exception is caught, whether it comes from the parser's own checks or from the
        // number conversion, and only its message is kept.
        return e.what();
    }
    return "accepted";
}

TEST(TickStatementParsers, FieldsOfEachStatement) {
    {
        // The symbol is read from the number token that follows SYMBOL.
        Parsed p("FETCH INDICATOR FROM HFT SYMBOL 4");
        EXPECT_EQ(p.parser.parseFetchIndicatorStatement()->symbol, 4);
    }
    {
        // Keywords are matched in any case, 12.9 gives 12, and the text after the number is never
        // consumed, so no trailing semicolon is needed.
        Parsed p("fetch indicator from hft symbol 12.9 ; whatever");
        EXPECT_EQ(p.parser.parseFetchIndicatorStatement()->symbol, 12) << "the leading digits; nothing after is read";
    }
    {
        // A quoted table name keeps its case, and the word after the tick count is left unread.
        Parsed p("ENABLE BATCH WRITING ON TABLE 'Trades' TICKS 5 garbage");
        const auto s = p.parser.parseEnableStatement();
        EXPECT_EQ(s->tableName, "Trades") << "case kept";
        EXPECT_EQ(s->ticks, 5);
        EXPECT_EQ(s->getType(), ENABLE_NODE);
    }
    {
        // The parenthesised argument list is optional; when present, each argument is a quoted
        // string.
        Parsed p("ENABLE STRATEGY 'basic' ('15') ON SYMBOL 3 COLUMN_NO 0 TICKS 2;");
        const auto s = p.parser.parseAddStrategystatement();
        EXPECT_EQ(s->strategyName, "basic");
        EXPECT_EQ(s->args, std::vector<std::string>{"15"});
        EXPECT_EQ(s->symbol, 3);
        EXPECT_EQ(s->ticks, 2);
    }
    {
        // Double quotes work like single ones, and without a list the args vector stays empty.
        Parsed p("enable strategy \"again\" on symbol 9 column_no 7 ticks 1;");
        const auto s = p.parser.parseAddStrategystatement();
        EXPECT_EQ(s->strategyName, "again");
        EXPECT_TRUE(s->args.empty());
        EXPECT_EQ(s->symbol, 9);
    }
    {
        // A trailing comma inside the list is accepted, and "COLUMN_NO - 5" stores -1 no matter
        // which number follows the minus.
        Parsed p("ADD INDICATOR 'sma' ('20',) ON SYMBOL 1 COLUMN_NO - 5 TICKS 1;");
        const auto s = p.parser.parseAddIndicatorOnTableStatement();
        EXPECT_EQ(s->indicatorName, "sma");
        EXPECT_EQ(s->args, std::vector<std::string>{"20"});
        EXPECT_EQ(s->symbol, 1);
        EXPECT_EQ(s->columnNo, -1) << "a minus sign drops the number";
        EXPECT_EQ(s->ticks, 1);
    }
    {
        // Names and arguments keep their case, and both quote styles may be mixed in one list.
        Parsed p("ADD INDICATOR 'Sma' ('a', 'B', \"c\") ON SYMBOL 99 COLUMN_NO 15 TICKS 30;");
        const auto s = p.parser.parseAddIndicatorOnTableStatement();
        EXPECT_EQ(s->indicatorName, "Sma");
        EXPECT_EQ(s->args, (std::vector<std::string>{"a", "B", "c"}));
        EXPECT_EQ(s->columnNo, 15);
        EXPECT_EQ(s->ticks, 30);
    }
    {
        // An empty "()" yields no arguments, and 9223372036854775807, the largest int64_t, is the
        // last tick count accepted.
        Parsed p("ADD INDICATOR 'sma' () ON SYMBOL 0 COLUMN_NO 0 TICKS 9223372036854775807;");
        const auto s = p.parser.parseAddIndicatorOnTableStatement();
        EXPECT_TRUE(s->args.empty());
        EXPECT_EQ(s->ticks, INT64_MAX) << "the largest 64-bit value still fits";
    }
    {
        // The path is taken from the string token as is, spaces included; this form needs no
        // semicolon and ignores what follows.
        Parsed p("ADD STRATEGY FROM FILE '/tmp/My Strategy.hpp' and more");
        EXPECT_EQ(p.parser.parseAddHftStrategyStatement()->filePath, "/tmp/My Strategy.hpp");
    }
    {
        // Unlike the strategy form, this one expects the semicolon after the path, as the error
        // table below shows.
        Parsed p("ADD HFT INDICATOR FROM FILE \"/tmp/my.sma.cpp\";");
        EXPECT_EQ(p.parser.parseAddHftIndicatorStatement()->filePath, "/tmp/my.sma.cpp");
    }
}

// Each failing text stops right at the token under test, and the expected messages are compared
// character for character, trailing spaces and newline included.
TEST(TickStatementParsers, ParseErrorsCarryTheirExactTexts) {
    const std::string pe = "Parse error: ";
    struct Case {
        // A reference is enough because every Case binds to one of the namespace-scope Parse
        // objects above, which outlive the loop.
        const Parse& parse;
        std::string text;
        std::string message;
    };
    // Most messages share the "Parse error: " prefix, but the INDICATOR keyword check of the HFT
    // file form throws without it.
    const std::vector<Case> cases = {
        {fetch, "SELECT", pe + "expect token type fetch"},
        {fetch, "FETCH FROM", pe + "expect token type indicator"},
        {fetch, "FETCH INDICATOR HFT", pe + "expect token type from"},
        {fetch, "FETCH INDICATOR FROM SYMBOL", pe + "expect token type hft"},
        {fetch, "FETCH INDICATOR FROM HFT 4", pe + "expect token type symbol"},
        {fetch, "FETCH INDICATOR FROM HFT SYMBOL '4'", pe + "the symbol should be no"},
        {fetch, "FETCH INDICATOR FROM HFT SYMBOL - 4", pe + "the symbol should be no"},
        {enable, "ENABLE WRITING", pe + "expect token type batch"},
        {enable, "ENABLE BATCH ON", pe + "expect token type writing"},
        {enable, "ENABLE BATCH WRITING TABLE", pe + "expect token type on"},
        {enable, "ENABLE BATCH WRITING ON 't'", pe + "expect token type table"},
        {enable, "ENABLE BATCH WRITING ON TABLE t TICKS 5", pe + "expect table name to be string"},
        {enable, "ENABLE BATCH WRITING ON TABLE 't' 5", pe + "expect tokens ticks"},
        {enable, "ENABLE BATCH WRITING ON TABLE 't' TICKS", pe + "expect ticks to be a number"},
        {strategy, "ENABLE 'basic'", pe + "expect token type strategy"},
        {strategy, "ENABLE STRATEGY basic", pe + "the strategy name should be string"},
        {strategy, "ENABLE STRATEGY 'b' SYMBOL 3", pe + "expect token type ON"},
        {strategy, "ENABLE STRATEGY 'b' ON 3", pe + "expect token type symbol"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL COLUMN_NO", pe + "expect token type number"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 3 0", pe + "expect toekn type column_no"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 3 COLUMN_NO - 0", pe + "expect column type number"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 3 COLUMN_NO 0 2", pe + "expect token type ticks"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 3 COLUMN_NO 0 TICKS ;", pe + "token type tick should be number"},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 3 COLUMN_NO 0 TICKS 2", pe + "expect token type semi colon"},
        {indicator, "ADD 'sma'", pe + "expect token type indictor"},
        {indicator, "ADD INDICATOR sma", pe + "expect indicator name as string"},
        {indicator, "ADD INDICATOR 'sma' SYMBOL 1", pe + "expect token ON after indicator"},
        {indicator, "ADD INDICATOR 'sma' ON 1", pe + "expect token type symbol"},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL '1'", pe + "expect symbol to be int"},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 5", pe + "expect token COLUMN_NO"},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO - TICKS", pe + "expect a number"},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO 5 1", pe + "expect token type ticks "},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO 5 TICKS", pe + "expect tick number\n"},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO 5 TICKS 1", pe + "expect token ;"},
        {indicator, "ADD INDICATOR 'sma' (20) ON SYMBOL 1 COLUMN_NO 5 TICKS 1;", pe + "expect argument to be string"},
        {indicator, "ADD INDICATOR 'sma' ('20' '30') ON SYMBOL 1 COLUMN_NO 5 TICKS 1;",
         "Parse error: expect ',' or ')' in parameter list"},
        {indicator, "ADD INDICATOR 'sma' (,) ON", pe + "expect argument to be string"},
        {indicator, "ADD INDICATOR 'sma' ('20'", "Parse error: expect ',' or ')' in parameter list"},
        {indicator, "ADD INDICATOR 'sma' ('20',", pe + "expect argument to be string"},
        {strategy, "ENABLE STRATEGY 'b' (", pe + "expect argument to be string"},
        {strategyFile, "ADD FROM", pe + "expect token type strategy"},
        {strategyFile, "ADD STRATEGY FILE", pe + "expect token type from"},
        {strategyFile, "ADD STRATEGY FROM 'x'", pe + "expect token type file"},
        {strategyFile, "ADD STRATEGY FROM FILE x", pe + "expect file name to be string"},
        {indicatorFile, "LIST", pe + "expected token type add"},
        {indicatorFile, "ADD TABLE t", pe + "expect token type HFT"},
        {indicatorFile, "ADD HFT STRATEGY FROM FILE 'x'", "Expected INDICATOR keyword"},
        {indicatorFile, "ADD HFT", "Expected INDICATOR keyword"},
        {indicatorFile, "ADD HFT INDICATOR FILE 'x';", pe + "expect token type from"},
        {indicatorFile, "ADD HFT INDICATOR FROM 'x';", pe + "expect token type file"},
        {indicatorFile, "ADD HFT INDICATOR FROM FILE x;", pe + "expect a file path in string "},
        {indicatorFile, "ADD HFT INDICATOR FROM FILE 'x'", pe + "expected token ;"},
    };
    // Streaming the text names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(failure(c.text, c.parse), c.message) << c.text;
}

// Every number of these statements is 64-bit: one more is refused rather than wrapped.
TEST(TickStatementParsers, NumbersBeyondSixtyFourBitsAreRefused) {
    // One more than the largest int64_t value, 9223372036854775807 + 1.
    const std::string big = "9223372036854775808";
    struct Case {
        const Parse& parse;
        std::string text;
        std::string number;  // as written in the statement
    };
    // The message repeats the literal as written, so the 30-digit number and the ".5" fraction
    // show up whole; the minus form of COLUMN_NO is still range-checked even though it stores -1.
    const std::vector<Case> cases = {
        {fetch, "FETCH INDICATOR FROM HFT SYMBOL " + big, big},
        {fetch, "FETCH INDICATOR FROM HFT SYMBOL 123456789012345678901234567890", "123456789012345678901234567890"},
        {enable, "ENABLE BATCH WRITING ON TABLE 't' TICKS " + big, big},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL " + big + " COLUMN_NO 0 TICKS 2;", big},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 1 COLUMN_NO " + big + " TICKS 2;", big},
        {strategy, "ENABLE STRATEGY 'b' ON SYMBOL 1 COLUMN_NO 0 TICKS " + big + ";", big},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL " + big + " COLUMN_NO 0 TICKS 1;", big},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO - " + big + " TICKS 1;", big},
        {indicator, "ADD INDICATOR 'sma' ON SYMBOL 1 COLUMN_NO 0 TICKS " + big + ".5;", big + ".5"},
    };
    // This message has no "Parse error: " prefix, unlike the other refusals.
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.text, c.parse), "the number " + c.number + " is too large, at most 9223372036854775807")
            << c.text;
}

// The expected bytes pin down exactly what print() writes for each statement: the strategy line
// starts with a space, each ends with a space and a blank line, and neither includes args or
// ticks.
TEST(TickStatementEchoes, PrintBytes) {
    AddIndicatorOnTableStatement indicator;
    indicator.indicatorName = "sma";
    indicator.symbol = 1;
    indicator.columnNo = -1;
    AddStrategyOnTableStatement strategy;
    strategy.strategyName = "basic";
    strategy.symbol = 3;
    CaptureStdout();
    indicator.print();
    strategy.print();
    EXPECT_EQ(GetCapturedStdout(),
              "the column no is -1 the symbol is 1 the indicator name is path is sma \n\n"
              " the symbol is 3 the strategy name is path is basic \n\n");
}

// listingText writes one line per map entry, with the name and the path each wrapped in the same
// escape sequences; an empty map gives an empty string.
TEST(TickStatementListing, OneGreenLinePerIndicatorSource) {
    EXPECT_EQ(HFT::InitalStorage::listingText({}), "");
    EXPECT_EQ(HFT::InitalStorage::listingText({{"sma", {"/w/fastindicator/sma.cpp", 0}}}),
              "indicator \x1b[1;32msma\x1b[0m file path is \x1b[1;32m/w/fastindicator/sma.cpp\x1b[0m\n");
    // The int64_t half of each value does not appear in the text.
    const std::unordered_map<std::string, std::pair<std::string, std::int64_t>> two = {
        {"a", {"/p/a.cpp", 0}}, {"b", {"/p/b.cpp", 1}}};
    std::string expected;
    // The expected text is built by iterating the same unordered_map, so the test holds whatever
    // order its hashing gives.
    for (const auto& [name, file] : two)
        expected += "indicator \x1b[1;32m" + name + "\x1b[0m file path is \x1b[1;32m" + file.first + "\x1b[0m\n";
    EXPECT_EQ(HFT::InitalStorage::listingText(two), expected) << "the map's own order";
}

// The ENABLE rows: ENABLE STRATEGY is its own row, any other ENABLE is batch writing, whose
// parse errors become the error object.
TEST(TickStatementDispatch, EnableParseErrorsBecomeTheErrorObject) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A bare ENABLE, or one not followed by STRATEGY, goes to the batch-writing row, so its first
    // complaint is about BATCH.
    const std::vector<Case> cases = {
        {"ENABLE BATCH WRITING ON TABLE t TICKS 5", "Parse error: expect table name to be string"},
        {"ENABLE WRITING ON TABLE 't' TICKS 5", "Parse error: expect token type batch"},
        {"ENABLE", "Parse error: expect token type batch"},
        {"ENABLE BATCH WRITING ON TABLE 't' TICKS 99999999999999999999",
         "the number 99999999999999999999 is too large, at most 9223372036854775807"},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        CaptureStdout();
        // For these rows parse() returns the error object instead of throwing, and the
        // number-overflow message is wrapped the same way.
        EXPECT_EQ(p.parser.parse(), errorObjectText(c.message)) << c.text;
        EXPECT_EQ(GetCapturedStdout(), "") << "no echo before a failed parse: " << c.text;
    }
}

// The rows of LIST and of the attach and copy statements, in a folder of their own, with the
// plug-in maps as a start-up scan would leave them.
class TickStatementRows : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // std::exchange moves the current maps out and leaves them empty, so each test starts with
        // no plug-ins registered; TearDown puts the saved maps back.
        savedIndicators_ = std::exchange(HFT::InitalStorage::Indicators, {});
        savedStrategies_ = std::exchange(HFT::InitalStorage::Strategy, {});
    }
    void TearDown() override {
        HFT::InitalStorage::Indicators = savedIndicators_;
        HFT::InitalStorage::Strategy = savedStrategies_;
        TempDirTest::TearDown();
    }

    // "result:" + the result text, or "throws:" + what passed on; and what was printed.
    static std::pair<std::string, std::string> dispatched(const std::string& text) {
        Parsed p(text);
        // Capture starts before parse() and ends after the try, so the capture is closed on both
        // paths and the echo printed before a throw is still returned.
        CaptureStdout();
        std::string outcome;
        try {
            outcome = "result:" + p.parser.parse();
        } catch (const std::exception& e) {
            outcome = std::string("throws:") + e.what();
        }
        return {outcome, GetCapturedStdout()};
    }

private:
    HFT::InitalStorage::PluginMap savedIndicators_;
    HFT::InitalStorage::PluginMap savedStrategies_;
};

TEST_F(TickStatementRows, ListAnswersTheIndicatorFolderListing) {
    // Any LIST not followed by STRATEGY gets this one message.
    const std::string either = "error expect either strategy or TABLE TABLE_NAME with LIST";
    // With the Indicators map empty, a well-formed LIST STRATEGY answers with an empty text and
    // prints nothing; text after the semicolon is ignored, while a missing semicolon becomes an
    // error object.
    const std::vector<std::pair<std::string, std::string>> empty = {
        {"LIST STRATEGY;", "result:"},
        {"list strategy ; more", "result:"},
        {"LIST STRATEGY", "result:" + errorObjectText("Parse error: epect token type semi colon at end")},
        {"LIST TABLE t;", "result:" + errorObjectText(either)},
        {"LIST", "result:" + errorObjectText(either)},
        {"LIST INDICATOR;", "result:" + errorObjectText(either)},
    };
    for (const auto& [text, outcome] : empty) EXPECT_EQ(dispatched(text), std::make_pair(outcome, std::string())) << text;

    // The LIST STRATEGY answer is built from the Indicators map: one entry gives its one listing
    // line.
    HFT::InitalStorage::Indicators = {{"sma", {"/w/fastindicator/sma.cpp", 0}}};
    EXPECT_EQ(dispatched("LIST STRATEGY;").first,
              "result:indicator \x1b[1;32msma\x1b[0m file path is \x1b[1;32m/w/fastindicator/sma.cpp\x1b[0m\n");
}

// ADD and ENABLE by their second word; which errors become the error object and which pass on.
TEST_F(TickStatementRows, AttachAndCopyRowsEchoThenRunTheirExecutors) {
    // The only source file present in the temporary folder; the other paths used below do not
    // exist.
    writeFile("my.sma.cpp", "int sma;");
    struct Case {
        std::string text;
        std::string outcome;
        std::string printed;
    };
    // ADD HFT INDICATOR returns its parse and missing-file errors as error objects, while the
    // strategy-file, ADD INDICATOR, ENABLE STRATEGY and FETCH rows let them propagate. The echo
    // appears only once the parse has succeeded, and ahead of the executor's result. The
    // executor's lookup message shows the indicator name in lower case.
    const std::vector<Case> cases = {
        {"ADD HFT INDICATOR FROM FILE 'my.sma.cpp';", "result:" + successObjectText(), " the file path is my.sma.cpp\n"},
        {"ADD HFT INDICATOR FROM FILE 'gone.cpp';", "result:" + errorObjectText("the file gone.cpp not exist "),
         " the file path is gone.cpp\n"},
        {"ADD TABLE t", "result:" + errorObjectText("Parse error: expect token type HFT"), ""},
        {"ADD HFT STRATEGY FROM FILE 'x'", "result:" + errorObjectText("Expected INDICATOR keyword"), ""},
        {"ADD STRATEGY FROM FILE 'gone.hpp'", "throws:the file gone.hpp not exist ", ""},
        {"ADD STRATEGY FROM FILE gone", "throws:Parse error: expect file name to be string", ""},
        {"ADD INDICATOR 'Nope' ('5') ON SYMBOL 1 COLUMN_NO - 5 TICKS 1;",
         "throws:the indicator with name nope does not exist",
         "the column no is -1 the symbol is 1 the indicator name is path is Nope \n\n"},
        {"ADD INDICATOR 'sma' (5) ON SYMBOL 1 COLUMN_NO 0 TICKS 1;", "throws:Parse error: expect argument to be string", ""},
        {"ENABLE STRATEGY 'basic' ('15') ON SYMBOL 3 COLUMN_NO 0 TICKS 2;",
         "throws:the strategy with name basic does not exist", " the symbol is 3 the strategy name is path is basic \n\n"},
        {"ENABLE STRATEGY basic", "throws:Parse error: the strategy name should be string", ""},
        {"FETCH INDICATOR FROM HFT SYMBOL 100 ;", "throws:the symbol 100 is greater than the max limit \n",
         "the symbol is 100"},
        {"FETCH INDICATOR FROM SYMBOL 1", "throws:Parse error: expect token type hft", ""},
    };
    // Outcome and printed text are compared together as one pair.
    for (const Case& c : cases) EXPECT_EQ(dispatched(c.text), std::make_pair(c.outcome, c.printed)) << c.text;
    // The accepted source ends up as fastindicator/my.cpp with its bytes unchanged.
    EXPECT_EQ(readFile("fastindicator/my.cpp"), "int sma;");
    // The failed ADD STRATEGY left no faststrategy folder behind.
    EXPECT_FALSE(std::filesystem::exists("faststrategy"));
}

}  // namespace
