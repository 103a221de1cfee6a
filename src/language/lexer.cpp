#include "language/lexer.h"

#include <array>
#include <climits>
#include <stdexcept>

#include "frontdoor/load_order.h"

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

Token* Lexer::addToken(TokenType type, std::string text) {
    tokens.push_back(std::make_unique<Token>(Token{type, std::move(text)}));
    return tokens.back().get();
}

std::vector<Token*> Lexer::tokenize() {
    for (;;) {
        while (position < length && isBlank(currentChar)) advance();
        if (position >= length) {
            addToken(TokenType::END_OF_FILE, "");
            break;
        }

        const char c = currentChar;
        if (isLetter(c) || c == '_') {
            std::string word;
            while (isLetter(currentChar) || isDigit(currentChar) || currentChar == '_') {
                char ch = currentChar;
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                word += ch;
                advance();
            }
            auto kw = keywords.find(word);
            addToken(kw != keywords.end() ? kw->second : TokenType::IDENTIFIER, std::move(word));
        } else if (isDigit(c)) {
            std::string number;
            while (isDigit(currentChar)) {
                number += currentChar;
                advance();
            }
            if (currentChar == '.') {
                number += '.';
                advance();
                while (isDigit(currentChar)) {
                    number += currentChar;
                    advance();
                }
            }
            addToken(TokenType::NUMBER, std::move(number));
        } else if (c == '\'' || c == '"') {
            advance();
            std::string text;
            // currentChar is NUL at the end of the input, so a NUL byte also ends the scan.
            while (currentChar != c) {
                if (currentChar == '\n' || currentChar == '\0')
                    throw std::runtime_error("Unterminated string at line " + std::to_string(line));
                text += currentChar;
                advance();
            }
            advance();
            addToken(TokenType::STRING, std::move(text));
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
    for (auto& t : tokens) out.push_back(t.get());
    return out;
}
