#include "language/lexer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

#include "base/load_order.h"

namespace {

constexpr std::array<const char*, 93> typeNames = {
    "SELECT", "MEMORY", "TTL", "FROM", "USE", "WHERE", "INSERT", "INTO", "VALUES", "GET",
    "CREATE", "TABLE", "DELETE", "UPDATE", "SET", "AND", "OR", "NOT", "ORDER", "BY",
    "DROP", "DATABASE", "ORDERBY", "AUTO_INCREMENT", "NULL", "UNIQUE", "statistics", "INT", "VARCHAR", "PRIMARY",
    "KEY", "IDENTIFIER", "STRING", "NUMBER", "STAR", "PLUS", "MINUS", "MULTIPLY", "SLASH", "PERCENT",
    "EQUAL", "GREATER", "LESS", "GREATER_EQUAL", "LESS_EQUAL", "NOT_EQUAL", "DOUBLE_EQUAL", "COMMA", "SEMICOLON", "DOT",
    "OPEN_PAREN", "CLOSE_PAREN", "END_OF_FILE", "fetch", "DOUBLE", "PRECISION", "TICKS", "HFT", "TICK_SIDE", "SYMBOL",
    "TOP", "ADD", "indicator", "file", "on", "column_no", "list", "strategy", "enable", "batch",
    "writing", "AGGREGATES", "MEAN", "MEAN_N", "MAX", "MAX_N", "MIN", "MIN_N", "COUNT", "COUNT_N",
    "STDDEV", "apply", "STDDEV_N", "websocket", "url", "api_key", "order_book", "binance", "data", "feed",
    "ohlc", "live", "orders",
};

// Kinds that no keyword produces: everything scanned by hand, plus STAR and AGGREGATES.
bool isKeywordKind(int v) {
    return (v >= 0 && v <= 30) || (v >= 53 && v <= 70) || (v >= 72 && v <= 92);
}

std::unordered_map<std::string, TokenType> buildKeywords() {
    std::unordered_map<std::string, TokenType> words;
    for (int v = 0; v < static_cast<int>(typeNames.size()); ++v) {
        if (!isKeywordKind(v)) continue;
        std::string word = typeNames[v];
        for (char& c : word)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        words.emplace(std::move(word), static_cast<TokenType>(v));
    }
    return words;
}

// Plain ASCII tests: bytes above 127 are never letters, whatever the locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string at(int line, int column) {
    return "Parsing error at line " + std::to_string(line) + " at character " + std::to_string(column);
}

}  // namespace

const std::unordered_map<std::string, TokenType> keywords QUORCORE_LOAD_B(1) = buildKeywords();

const std::unordered_map<char, TokenType> singleCharTokens QUORCORE_LOAD_B(2) = {
    {'+', TokenType::PLUS},       {'-', TokenType::MINUS},       {'*', TokenType::MULTIPLY},
    {'/', TokenType::SLASH},      {'%', TokenType::PERCENT},     {'(', TokenType::OPEN_PAREN},
    {')', TokenType::CLOSE_PAREN}, {',', TokenType::COMMA},      {';', TokenType::SEMICOLON},
    {'.', TokenType::DOT},
};

std::string typeToString(TokenType type) {
    auto v = static_cast<uint32_t>(type);
    return v < typeNames.size() ? typeNames[v] : "UNKNOWN";
}

Lexer::Lexer(std::string text) : input(std::move(text)) {
    if (input.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("Command text too long");
    length = static_cast<int>(input.size());
    currentChar = length > 0 ? input[0] : '\0';
    // One allocation for a typical statement: a token takes at least one character.
    tokens.reserve(static_cast<std::size_t>(std::min(length, 256)) + 1);
}

void Lexer::advance() {
    if (position >= length) return;
    const char left = input[position];
    ++position;
    ++column;
    currentChar = position < length ? input[position] : '\0';
    if (left == '\n') {
        ++line;
        column = 1;
    }
}

// Moves past [from, to) of one line, as advance() would character by character.
void Lexer::skipTo(int from, int to) {
    column += to - from;
    position = to;
    currentChar = position < length ? input[position] : '\0';
}

Token* Lexer::addToken(TokenType type, std::string text) {
    tokens.push_back(Token{type, std::move(text)});
    return &tokens.back();
}

std::vector<Token*> Lexer::tokenize() {
    auto span = [this](int from, int to) {
        return input.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    for (;;) {
        while (position < length && isBlank(currentChar)) advance();
        if (position >= length) {
            addToken(TokenType::END_OF_FILE, "");
            break;
        }

        const char c = currentChar;
        if (isLetter(c) || c == '_') {
            // A word holds no line feed: the column moves by its length.
            const int begin = position;
            auto inWord = [&](char ch) { return isLetter(ch) || isDigit(ch) || ch == '_'; };
            while (position < length && inWord(input[position])) ++position;
            std::string word = span(begin, position);
            for (char& ch : word)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            skipTo(begin, position);
            auto kw = keywords.find(word);
            addToken(kw != keywords.end() ? kw->second : TokenType::IDENTIFIER, std::move(word));
        } else if (isDigit(c)) {
            const int begin = position;
            auto digits = [&] {
                while (position < length && isDigit(input[position])) ++position;
            };
            digits();
            if (position < length && input[position] == '.') {
                ++position;
                digits();
            }
            skipTo(begin, position);
            addToken(TokenType::NUMBER, span(begin, position));
        } else if (c == '\'' || c == '"') {
            const int begin = position + 1;
            int end = begin;
            // The end of the input, a NUL byte or a line feed before the closing quote ends the scan.
            while (end < length && input[end] != c && input[end] != '\n' && input[end] != '\0') ++end;
            if (end >= length || input[end] != c)
                throw std::runtime_error("Unterminated string at line " + std::to_string(line));
            skipTo(position, end + 1);
            addToken(TokenType::STRING, span(begin, end));
        } else if (c == '!') {
            const int l = line, col = column;
            advance();
            if (currentChar != '=') throw std::runtime_error(at(l, col));
            advance();
            addToken(TokenType::NOT_EQUAL, "!=");
        } else if (c == '<') {
            advance();
            if (currentChar == '=') {
                advance();
                addToken(TokenType::LESS_EQUAL, "<=");
            } else if (currentChar == '>') {
                advance();
                addToken(TokenType::NOT_EQUAL, "<>");
            } else {
                addToken(TokenType::LESS, "<");
            }
        } else if (c == '>') {
            advance();
            if (currentChar == '=') {
                advance();
                addToken(TokenType::GREATER_EQUAL, ">=");
            } else {
                addToken(TokenType::GREATER, ">");
            }
        } else if (c == '=') {
            advance();
            if (currentChar == '=') {
                advance();
                addToken(TokenType::DOUBLE_EQUAL, "==");
            } else {
                addToken(TokenType::EQUAL, "=");
            }
        } else if (auto single = singleCharTokens.find(c); single != singleCharTokens.end()) {
            advance();
            addToken(single->second, std::string(1, c));
        } else {
            throw std::runtime_error(at(line, column) + " - unexpected character: " + std::string(1, c));
        }
    }

    std::vector<Token*> out;
    out.reserve(tokens.size());
    for (Token& t : tokens) out.push_back(&t);
    return out;
}
