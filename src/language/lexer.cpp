/*
 * Turns one command text into a flat list of tokens for the parser. The kinds table drives
 * typeToString and the keyword map, and two compile-time checks keep the table matching the
 * enumeration. A Lexer keeps a cursor (position, currentChar, line, column) over its own copy of
 * the text. tokenize loops: it skips blanks, picks a branch from the current character (word,
 * number, quoted string, operator or punctuation), appends a token, and stops after END_OF_FILE.
 * advance steps one character and counts lines, while skipTo jumps over a run known to hold no
 * line feed.
 */
#include "language/lexer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

#include "base/load_order.h"

namespace {

// Every token kind in enumeration order: its name (what typeToString gives back) and whether a
// keyword makes it (the keyword is the name in lower case). The checks below keep it in step
// with the enumeration.
struct KindRow {
    // Must equal the row's index: typeToString reads kinds[value] directly, and inEnumerationOrder
    // checks this.
    TokenType kind;
    const char* name;
    // Only rows with true enter the keyword map, so AGGREGATES and the punctuation kinds are never
    // produced from a word.
    bool keyword;
};

// Row order is the enumeration's order, so a new kind goes in the same place in both. Names
// already in lower case, such as "statistics", map to the same word in the keyword map.
constexpr KindRow kinds[] = {
    {TokenType::SELECT, "SELECT", true},
    {TokenType::MEMORY, "MEMORY", true},
    {TokenType::TTL, "TTL", true},
    {TokenType::FROM, "FROM", true},
    {TokenType::USE, "USE", true},
    {TokenType::WHERE, "WHERE", true},
    {TokenType::INSERT, "INSERT", true},
    {TokenType::INTO, "INTO", true},
    {TokenType::VALUES, "VALUES", true},
    {TokenType::GET, "GET", true},
    {TokenType::CREATE, "CREATE", true},
    {TokenType::TABLE, "TABLE", true},
    {TokenType::DELETE, "DELETE", true},
    {TokenType::UPDATE, "UPDATE", true},
    {TokenType::SET, "SET", true},
    {TokenType::AND, "AND", true},
    {TokenType::OR, "OR", true},
    {TokenType::NOT, "NOT", true},
    {TokenType::ORDER, "ORDER", true},
    {TokenType::BY, "BY", true},
    {TokenType::DROP, "DROP", true},
    {TokenType::DATABASE, "DATABASE", true},
    {TokenType::ORDERBY, "ORDERBY", true},
    {TokenType::AUTO_INCREMENT, "AUTO_INCREMENT", true},
    {TokenType::NULL_, "NULL", true},
    {TokenType::UNIQUE, "UNIQUE", true},
    {TokenType::statistics, "statistics", true},
    {TokenType::INT, "INT", true},
    {TokenType::VARCHAR, "VARCHAR", true},
    {TokenType::PRIMARY, "PRIMARY", true},
    {TokenType::KEY, "KEY", true},
    {TokenType::IDENTIFIER, "IDENTIFIER", false},
    {TokenType::STRING, "STRING", false},
    {TokenType::NUMBER, "NUMBER", false},
    {TokenType::STAR, "STAR", false},
    {TokenType::PLUS, "PLUS", false},
    {TokenType::MINUS, "MINUS", false},
    {TokenType::MULTIPLY, "MULTIPLY", false},
    {TokenType::SLASH, "SLASH", false},
    {TokenType::PERCENT, "PERCENT", false},
    {TokenType::EQUAL, "EQUAL", false},
    {TokenType::GREATER, "GREATER", false},
    {TokenType::LESS, "LESS", false},
    {TokenType::GREATER_EQUAL, "GREATER_EQUAL", false},
    {TokenType::LESS_EQUAL, "LESS_EQUAL", false},
    {TokenType::NOT_EQUAL, "NOT_EQUAL", false},
    {TokenType::DOUBLE_EQUAL, "DOUBLE_EQUAL", false},
    {TokenType::COMMA, "COMMA", false},
    {TokenType::SEMICOLON, "SEMICOLON", false},
    {TokenType::DOT, "DOT", false},
    {TokenType::OPEN_PAREN, "OPEN_PAREN", false},
    {TokenType::CLOSE_PAREN, "CLOSE_PAREN", false},
    {TokenType::END_OF_FILE, "END_OF_FILE", false},
    {TokenType::fetch, "fetch", true},
    {TokenType::DOUBLE, "DOUBLE", true},
    {TokenType::PRECISION, "PRECISION", true},
    {TokenType::TICKS, "TICKS", true},
    {TokenType::HFT, "HFT", true},
    {TokenType::TICK_SIDE, "TICK_SIDE", true},
    {TokenType::SYMBOL, "SYMBOL", true},
    {TokenType::TOP, "TOP", true},
    {TokenType::ADD, "ADD", true},
    {TokenType::indicator, "indicator", true},
    {TokenType::file, "file", true},
    {TokenType::on, "on", true},
    {TokenType::column_no, "column_no", true},
    {TokenType::list, "list", true},
    {TokenType::strategy, "strategy", true},
    {TokenType::enable, "enable", true},
    {TokenType::batch, "batch", true},
    {TokenType::writing, "writing", true},
    {TokenType::AGGREGATES, "AGGREGATES", false},
    {TokenType::MEAN, "MEAN", true},
    {TokenType::MEAN_N, "MEAN_N", true},
    {TokenType::MAX, "MAX", true},
    {TokenType::MAX_N, "MAX_N", true},
    {TokenType::MIN, "MIN", true},
    {TokenType::MIN_N, "MIN_N", true},
    {TokenType::COUNT, "COUNT", true},
    {TokenType::COUNT_N, "COUNT_N", true},
    {TokenType::STDDEV, "STDDEV", true},
    {TokenType::apply, "apply", true},
    {TokenType::STDDEV_N, "STDDEV_N", true},
    {TokenType::websocket, "websocket", true},
    {TokenType::url, "url", true},
    {TokenType::api_key, "api_key", true},
    {TokenType::order_book, "order_book", true},
    {TokenType::binance, "binance", true},
    {TokenType::data, "data", true},
    {TokenType::feed, "feed", true},
    {TokenType::ohlc, "ohlc", true},
    {TokenType::live, "live", true},
    {TokenType::orders, "orders", true},
};

// Runs at compile time inside the static_assert below and fails on the first mismatch: swapping
// the first two rows puts MEMORY (value 1) at index 0.
constexpr bool inEnumerationOrder() {
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}
// Adding an enumerator without a row, or a row without an enumerator, stops the build here.
static_assert(std::size(kinds) == static_cast<std::size_t>(TokenType::kindCount), "a row for every token kind");
static_assert(inEnumerationOrder(), "rows in the enumeration's order");

// Lower-cases each keyword name to form its map key: "AUTO_INCREMENT" gives "auto_increment", and
// NULL_'s row, named "NULL", gives "null". If two rows gave the same word, emplace would keep the
// first.
std::unordered_map<std::string, TokenType> buildKeywords() {
    std::unordered_map<std::string, TokenType> words;
    for (const KindRow& row : kinds) {
        if (!row.keyword) continue;
        std::string word = row.name;
        for (char& c : word)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        words.emplace(std::move(word), row.kind);
    }
    return words;
}

// Plain ASCII tests: bytes above 127 are never letters, whatever the locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII digits only; signs and exponents are not part of a number.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Only these four count as blank: a vertical tab or form feed falls through to the
// unexpected-character error.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prefix of the positional errors. Line and column both start at 1.
std::string at(int line, int column) {
    return "Parsing error at line " + std::to_string(line) + " at character " + std::to_string(column);
}

}  // namespace

// Keys are lower case, and tokenize lower-cases each word before the lookup, so "Select" and
// "SELECT" both find SELECT.
const std::unordered_map<std::string, TokenType> keywords QUORCORE_LOAD_B(1) = buildKeywords();

// '*' is given as MULTIPLY and never as STAR, which is the kind the parser's SELECT * test looks
// for.
const std::unordered_map<char, TokenType> singleCharTokens QUORCORE_LOAD_B(2) = {
    {'+', TokenType::PLUS},       {'-', TokenType::MINUS},       {'*', TokenType::MULTIPLY},
    {'/', TokenType::SLASH},      {'%', TokenType::PERCENT},     {'(', TokenType::OPEN_PAREN},
    {')', TokenType::CLOSE_PAREN}, {',', TokenType::COMMA},      {';', TokenType::SEMICOLON},
    {'.', TokenType::DOT},
};

// The cast to unsigned makes a negative value very large, so it also gives "UNKNOWN", like
// kindCount and anything past it.
std::string typeToString(TokenType type) {
    auto v = static_cast<uint32_t>(type);
    return v < std::size(kinds) ? kinds[v].name : "UNKNOWN";
}

// length is an int, so a text longer than INT_MAX is refused before positions could overflow. An
// empty text leaves currentChar at '\0', and tokenize then gives only END_OF_FILE.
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
    // Only correct when [from, to) holds no '\n', because the column moves by the distance and
    // line is untouched; words, numbers and strings all keep to that.
    column += to - from;
    position = to;
    currentChar = position < length ? input[position] : '\0';
}

// The pointer is to the vector's last element, and the next push_back may move it.
Token* Lexer::addToken(TokenType type, std::string text) {
    tokens.push_back(Token{type, std::move(text)});
    return &tokens.back();
}

// span copies input[from, to).
std::vector<Token*> Lexer::tokenize() {
    auto span = [this](int from, int to) {
        return input.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    for (;;) {
        while (position < length && isBlank(currentChar)) advance();
        // Once the blanks are skipped, the end of the text gives END_OF_FILE once and ends the
        // loop, so every result that does not throw ends with that token.
        if (position >= length) {
            addToken(TokenType::END_OF_FILE, "");
            break;
        }

        const char c = currentChar;
        // A word begins with a letter or '_' and may then hold digits: "_x1" is one word, while
        // "1abc" gives NUMBER "1" and then the word "abc".
        if (isLetter(c) || c == '_') {
            // A word holds no line feed: the column moves by its length.
            const int begin = position;
            auto inWord = [&](char ch) { return isLetter(ch) || isDigit(ch) || ch == '_'; };
            while (position < length && inWord(input[position])) ++position;
            std::string word = span(begin, position);
            // Identifiers are lower-cased as well as keywords, so table "Users" arrives as
            // "users", and TRUE as "true".
            for (char& ch : word)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            skipTo(begin, position);
            auto kw = keywords.find(word);
            addToken(kw != keywords.end() ? kw->second : TokenType::IDENTIFIER, std::move(word));
        } else if (isDigit(c)) {
            // Digits, then at most one '.' with optional digits: "12." stays "12.", and "1.2.3"
            // gives NUMBER "1.2", DOT and NUMBER "3". There is no sign, so "-5" is MINUS followed
            // by NUMBER "5".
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
            // No escapes: the text between the quotes is kept as written, not lower-cased, and
            // only the same quote closes it, so 'it"s' gives it"s and '' gives an empty STRING.
            const int begin = position + 1;
            int end = begin;
            // The end of the input, a NUL byte or a line feed before the closing quote ends the scan.
            while (end < length && input[end] != c && input[end] != '\n' && input[end] != '\0') ++end;
            // This error gives only the line, not the column.
            if (end >= length || input[end] != c)
                throw std::runtime_error("Unterminated string at line " + std::to_string(line));
            // Moves past the closing quote, which the STRING text leaves out.
            skipTo(position, end + 1);
            addToken(TokenType::STRING, span(begin, end));
        } else if (c == '!') {
            // A '!' with anything but '=' after it is an error that reports the position of the
            // '!'.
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
            // '=' alone is EQUAL; "==" is a separate kind, DOUBLE_EQUAL.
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
            // Any other byte, such as '@' or a byte above 127, stops the whole scan.
            throw std::runtime_error(at(line, column) + " - unexpected character: " + std::string(1, c));
        }
    }

    // The pointers are taken only after the last push_back, so vector growth during the scan
    // cannot move what they point to.
    std::vector<Token*> out;
    out.reserve(tokens.size());
    for (Token& t : tokens) out.push_back(&t);
    return out;
}
