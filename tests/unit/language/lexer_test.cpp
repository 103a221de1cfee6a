/*
 * Checks the lexer at three levels: the kind and text of each token tokenize produces, the exact
 * message thrown for bad input, and the line and column bookkeeping of advance. lex flattens the
 * token list into pairs of kind and text so whole sequences compare in one assertion, and lexError
 * returns the thrown message or the marker "(no error)". Further tests pin the keyword and
 * single-character tables and the names typeToString gives each kind, including "UNKNOWN" for
 * values outside the enum.
 */
#include "language/lexer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using T = TokenType;
using Expected = std::vector<std::pair<TokenType, std::string>>;

// Every token list ends in END_OF_FILE with empty text, so each expected list includes it, even
// for empty input.
Expected lex(const std::string& text) {
    Lexer lexer(text);
    Expected out;
    for (Token* t : lexer.tokenize()) out.emplace_back(t->type, t->text);
    return out;
}

// Only std::runtime_error is caught; text that lexes cleanly yields the marker, which no error
// message equals.
std::string lexError(const std::string& text) {
    Lexer lexer(text);
    try {
        lexer.tokenize();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

struct TokenCase {
    const char* why;
    std::string text;
    Expected tokens;
};

TEST(Lexer, TokenKindsAndTexts) {
    // Names and keywords come out lower-cased while string contents keep their case; a number
    // takes digits and at most one point, so "1.25.5" splits into 1.25, a DOT and 5, and a sign is
    // always its own MINUS token.
    const std::vector<TokenCase> cases = {
        {"empty text", "", {{T::END_OF_FILE, ""}}},
        {"blanks only", " \t\r\n ", {{T::END_OF_FILE, ""}}},
        {"mixed-case select, names lowered, string keeps case",
         "SeLeCt * FROM Users WHERE UserName = 'Alice Smith'",
         {{T::SELECT, "select"}, {T::MULTIPLY, "*"}, {T::FROM, "from"}, {T::IDENTIFIER, "users"},
          {T::WHERE, "where"}, {T::IDENTIFIER, "username"}, {T::EQUAL, "="}, {T::STRING, "Alice Smith"},
          {T::END_OF_FILE, ""}}},
        {"<> is NOT_EQUAL with its own text", "a<>b",
         {{T::IDENTIFIER, "a"}, {T::NOT_EQUAL, "<>"}, {T::IDENTIFIER, "b"}, {T::END_OF_FILE, ""}}},
        {"the lexer accepts ==", "a == 1",
         {{T::IDENTIFIER, "a"}, {T::DOUBLE_EQUAL, "=="}, {T::NUMBER, "1"}, {T::END_OF_FILE, ""}}},
        {"every comparison operator", "< <= > >= = != <>",
         {{T::LESS, "<"}, {T::LESS_EQUAL, "<="}, {T::GREATER, ">"}, {T::GREATER_EQUAL, ">="}, {T::EQUAL, "="},
          {T::NOT_EQUAL, "!="}, {T::NOT_EQUAL, "<>"}, {T::END_OF_FILE, ""}}},
        {"a number takes one point only", "1.25.5",
         {{T::NUMBER, "1.25"}, {T::DOT, "."}, {T::NUMBER, "5"}, {T::END_OF_FILE, ""}}},
        {"a point with no digit after it stays in the number", "7.)",
         {{T::NUMBER, "7."}, {T::CLOSE_PAREN, ")"}, {T::END_OF_FILE, ""}}},
        {"a sign is never part of a number", "-5", {{T::MINUS, "-"}, {T::NUMBER, "5"}, {T::END_OF_FILE, ""}}},
        {"a leading point is DOT", ".5", {{T::DOT, "."}, {T::NUMBER, "5"}, {T::END_OF_FILE, ""}}},
        {"double quotes, the other quote inside", "\"it's\" 'say \"hi\"'",
         {{T::STRING, "it's"}, {T::STRING, "say \"hi\""}, {T::END_OF_FILE, ""}}},
        {"bytes above 127 are fine inside a string", "'caf\xc3\xa9'", {{T::STRING, "caf\xc3\xa9"}, {T::END_OF_FILE, ""}}},
        {"empty string", "''", {{T::STRING, ""}, {T::END_OF_FILE, ""}}},
        {"keywords in any case; limit is no keyword", "TABLE Table table LIMIT",
         {{T::TABLE, "table"}, {T::TABLE, "table"}, {T::TABLE, "table"}, {T::IDENTIFIER, "limit"},
          {T::END_OF_FILE, ""}}},
        {"words that are not keywords", "true false value star aggregates",
         {{T::IDENTIFIER, "true"}, {T::IDENTIFIER, "false"}, {T::IDENTIFIER, "value"}, {T::IDENTIFIER, "star"},
          {T::IDENTIFIER, "aggregates"}, {T::END_OF_FILE, ""}}},
        {"identifiers take digits and underscores", "_a1 b_2c",
         {{T::IDENTIFIER, "_a1"}, {T::IDENTIFIER, "b_2c"}, {T::END_OF_FILE, ""}}},
        {"the ten punctuation characters", "+-*/%(),;.",
         {{T::PLUS, "+"}, {T::MINUS, "-"}, {T::MULTIPLY, "*"}, {T::SLASH, "/"}, {T::PERCENT, "%"},
          {T::OPEN_PAREN, "("}, {T::CLOSE_PAREN, ")"}, {T::COMMA, ","}, {T::SEMICOLON, ";"}, {T::DOT, "."},
          {T::END_OF_FILE, ""}}},
        {"later statements are scanned too", "use a; select",
         {{T::USE, "use"}, {T::IDENTIFIER, "a"}, {T::SEMICOLON, ";"}, {T::SELECT, "select"}, {T::END_OF_FILE, ""}}},
        {"lower-case kinds", "statistics fetch indicator order_book api_key NULL",
         {{T::statistics, "statistics"}, {T::fetch, "fetch"}, {T::indicator, "indicator"},
          {T::order_book, "order_book"}, {T::api_key, "api_key"}, {T::NULL_, "null"}, {T::END_OF_FILE, ""}}},
    };
    // c.why is streamed so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.why;
}

TEST(Lexer, ErrorTexts) {
    // Two message forms appear: a '!' not followed by '=' gives only the position, while any other
    // unknown character appends the character itself; a line feed or NUL byte inside quotes makes
    // the string unterminated, and bytes above 127 outside a string are refused at the first such
    // byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a!b", "Parsing error at line 1 at character 2"},
        {"a !", "Parsing error at line 1 at character 3"},
        {"x = 'open\nmore'", "Unterminated string at line 1"},
        {"a\n\nb = \"open", "Unterminated string at line 3"},
        {std::string("'nul\0inside'", 12), "Unterminated string at line 1"},
        {"select\n#", "Parsing error at line 2 at character 1 - unexpected character: #"},
        {"ab\xe9", "Parsing error at line 1 at character 3 - unexpected character: \xe9"},
        {"caf\xc3\xa9", "Parsing error at line 1 at character 4 - unexpected character: \xc3"},
        // The NUL byte ends the C string of what(), so the message stops before it.
        {std::string("ab\0", 3), "Parsing error at line 1 at character 3 - unexpected character: "},
        {"ok; then @", "Parsing error at line 1 at character 10 - unexpected character: @"},
        // Columns count every character of words, strings and numbers.
        {"x = 'ab' 1.5 @", "Parsing error at line 1 at character 14 - unexpected character: @"},
        {"a\n\"b\" 12 @", "Parsing error at line 2 at character 8 - unexpected character: @"},
    };
    // Columns count every character, quotes included: in "x = 'ab' 1.5 @", x is 1, = is 3, 'ab'
    // spans 5 to 8, 1.5 spans 10 to 12, so @ is at 14.
    for (const auto& [text, message] : cases) EXPECT_EQ(lexError(text), message) << "input: " << text;
}

TEST(Lexer, LineAndColumnFollowLineFeeds) {
    Lexer lexer("ab\ncd");
    for (int i = 0; i < 3; ++i) lexer.advance();
    EXPECT_EQ(lexer.line, 2);
    EXPECT_EQ(lexer.column, 1);
    EXPECT_EQ(lexer.currentChar, 'c');
    lexer.advance();
    lexer.advance();
    // After two more advances the lexer is past d, at position 5 and column 3, with currentChar
    // NUL.
    EXPECT_EQ(lexer.currentChar, '\0');
    lexer.advance();  // at the end nothing moves
    EXPECT_EQ(lexer.position, 5);
    EXPECT_EQ(lexer.column, 3);
}

TEST(Lexer, KeywordTables) {
    // The counts pin both tables, so adding or removing a keyword or punctuation token must update
    // them here.
    EXPECT_EQ(keywords.size(), 70u);
    EXPECT_EQ(singleCharTokens.size(), 10u);
    // Every keyword's text is its kind's name in lower case.
    for (const auto& [word, type] : keywords) {
        std::string name = typeToString(type);
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(name, word);
    }
    // Words that look like keywords but are absent from the table lex as identifiers, as the token
    // test shows.
    EXPECT_EQ(keywords.count("star"), 0u);
    EXPECT_EQ(keywords.count("aggregates"), 0u);
}

TEST(Lexer, TypeNames) {
    EXPECT_EQ(typeToString(T::SELECT), "SELECT");
    EXPECT_EQ(typeToString(T::NULL_), "NULL");
    EXPECT_EQ(typeToString(T::statistics), "statistics");
    EXPECT_EQ(typeToString(T::END_OF_FILE), "END_OF_FILE");
    EXPECT_EQ(typeToString(T::orders), "orders");
    // orders is pinned at 92, so 93, one past it, and a negative value both fall outside the enum
    // and map to "UNKNOWN".
    EXPECT_EQ(static_cast<int>(T::orders), 92);
    EXPECT_EQ(typeToString(static_cast<TokenType>(93)), "UNKNOWN");
    EXPECT_EQ(typeToString(static_cast<TokenType>(-1)), "UNKNOWN");
}

}  // namespace
