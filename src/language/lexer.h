#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Token kinds. The enumerator names are the names typeToString gives back; NULL_ stands for
// "NULL", which cannot be an enumerator because it is a macro.
enum class TokenType : int32_t {
    SELECT = 0, MEMORY, TTL, FROM, USE, WHERE, INSERT, INTO, VALUES, GET,
    CREATE, TABLE, DELETE, UPDATE, SET, AND, OR, NOT, ORDER, BY,
    DROP, DATABASE, ORDERBY, AUTO_INCREMENT, NULL_, UNIQUE, statistics, INT, VARCHAR, PRIMARY,
    KEY, IDENTIFIER, STRING, NUMBER, STAR, PLUS, MINUS, MULTIPLY, SLASH, PERCENT,
    EQUAL, GREATER, LESS, GREATER_EQUAL, LESS_EQUAL, NOT_EQUAL, DOUBLE_EQUAL, COMMA, SEMICOLON, DOT,
    OPEN_PAREN, CLOSE_PAREN, END_OF_FILE, fetch, DOUBLE, PRECISION, TICKS, HFT, TICK_SIDE, SYMBOL,
    TOP, ADD, indicator, file, on, column_no, list, strategy, enable, batch,
    writing, AGGREGATES, MEAN, MEAN_N, MAX, MAX_N, MIN, MIN_N, COUNT, COUNT_N,
    STDDEV, apply, STDDEV_N, websocket, url, api_key, order_book, binance, data, feed,
    ohlc, live, orders,
    // No kind: the number of kinds, checked against the lexer's table of them. It stays last.
    kindCount,
};

struct Token {
    TokenType type;
    std::string text;  // lower case for keywords and identifiers, "" for END_OF_FILE
};

// Word (lower case) to keyword kind: the 70 keywords. Built at load, only read afterwards.
extern const std::unordered_map<std::string, TokenType> keywords;
// The ten one-character punctuation tokens. Built at load, only read afterwards.
extern const std::unordered_map<char, TokenType> singleCharTokens;

// "UNKNOWN" for values past the last kind.
std::string typeToString(TokenType type);

// Tokenizer of one command text. It owns the tokens it makes, held by value in one array: the
// pointers that tokenize() returns stay valid only while the Lexer lives and makes no more.
class Lexer {
public:
    explicit Lexer(std::string text);
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // Scans the whole text, later statements included, and ends with END_OF_FILE "".
    // Throws std::runtime_error with the line (and column) of the offending character.
    std::vector<Token*> tokenize();

    void advance();
    void skipTo(int from, int to);
    Token* addToken(TokenType type, std::string text);

    std::string input;
    int position = 0;
    int length = 0;
    char currentChar = '\0';
    int line = 1;
    int column = 1;
    std::vector<Token> tokens;
};
