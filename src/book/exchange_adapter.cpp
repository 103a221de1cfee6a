#include "book/exchange_adapter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "book/fixed_point.h"

namespace Book {

namespace {

// The C locale's white space; the adapters never consult the process locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first occurrence of pattern in [begin, end) that has at least one byte after it.
const char* find_followed(const char* begin, const char* end, std::string_view pattern) {
    if (begin == end) return nullptr;
    const std::string_view haystack(begin, static_cast<std::size_t>(end - begin) - 1);
    const std::size_t at = haystack.find(pattern);
    return at == std::string_view::npos ? nullptr : begin + at;
}

const char* find_char(const char* begin, const char* end, char c) {
    return begin < end ? static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(end - begin)))
                       : nullptr;
}

// A decimal text (at most 31 characters, NUL-terminated) in the book's fixed point. Like a C
// number read, leading white space and a '+' are allowed and the number may be followed by
// anything; a text without a number, or one that is not finite or does not fit in int64 once
// scaled, reads as 0.
std::int64_t text_fixed_point(const char* text) {
    const char* p = text;
    const char* end = text + ::strnlen(text, 32);
    while (p < end && is_space(*p)) ++p;
    if (p + 1 < end && *p == '+' && p[1] != '-') ++p;
    double value = 0;
    const auto [stop, error] = std::from_chars(p, end, value, std::chars_format::general);
    if (error != std::errc{}) return 0;
    return fixed_point(value).value_or(0);
}

// Digits after optional white space, up to the first other byte or end; no digits or more
// than uint64 can hold reads as 0.
std::uint64_t read_unsigned(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    std::uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::int32_t read_be32(const unsigned char* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
}

void emit(const ExchangeAdapter& adapter, const Symbol& symbol, Side side, std::int64_t price,
          std::int64_t quantity, std::uint64_t sequence) {
    if (!adapter.sink) return;
    MarketDataMsg update{};
    update.kind = 1;
    update.side = side;
    update.price = price;
    update.quantity = quantity;
    update.timestamp = monotonic_ns();
    update.sequence = sequence;
    update.exchange = adapter.exchange;
    update.symbol = symbol;
    adapter.sink(update);
}

// A number text of a level, cut to its first 31 characters.
struct LevelText {
    char text[32] = {};
    LevelText(const char* begin, const char* end) {
        std::memcpy(text, begin, std::min<std::size_t>(static_cast<std::size_t>(end - begin), 31));
    }
};

}  // namespace

void BinanceAdapter::on_message(const char* data, unsigned long length) {
    const char* end = data + length;
    std::uint64_t sequence = ++message_count;
    constexpr std::string_view key_u = "\"u\":";
    if (const char* u = find_followed(data, end, key_u)) sequence = read_unsigned(u + key_u.size(), end);
    parse_side(data, length, "\"b\":[", Side::Buy, sequence);
    parse_side(data, length, "\"a\":[", Side::Sell, sequence);
}

void BinanceAdapter::parse_side(const char* data, unsigned long length, const char* pattern, Side side,
                                std::uint64_t sequence) {
    const char* end = data + length;
    const std::string_view key(pattern);
    const char* p = find_followed(data, end, key);
    if (!p) return;
    for (p += key.size(); p < end;) {
        const char c = *p;
        if (c != '[' && c != ']') {  // white space, commas and anything else between levels
            ++p;
            continue;
        }
        if (c == ']') return;
        const char* q1 = find_char(p + 1, end, '"');
        const char* q2 = q1 ? find_char(q1 + 1, end, '"') : nullptr;
        const char* q3 = q2 ? find_char(q2 + 1, end, '"') : nullptr;
        const char* q4 = q3 ? find_char(q3 + 1, end, '"') : nullptr;
        if (!q4) return;
        const LevelText price(q1 + 1, q2), quantity(q3 + 1, q4);
        emit_level(price.text, quantity.text, side, sequence);
        const char* close = find_char(q4 + 1, end, ']');
        if (!close) return;
        p = close + 1;
    }
}

void BinanceAdapter::emit_level(const char* price_text, const char* quantity_text, Side side,
                                std::uint64_t sequence) {
    emit(*this, symbol, side, text_fixed_point(price_text), text_fixed_point(quantity_text), sequence);
}

void ZerodhaAdapter::on_message(const char* data, unsigned long length) {
    constexpr unsigned long header = 44, entry = 12;
    if (length < header + 2 * entry) return;
    const std::uint64_t sequence = ++message_count;
    const unsigned long n = std::min<unsigned long>(20, (length - header) / (2 * entry));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (unsigned long i = 0; i < 2 * n; ++i) {
        const unsigned char* e = bytes + header + entry * i;
        const std::int32_t quantity = read_be32(e);
        const std::int32_t price = read_be32(e + 4);
        if (quantity == 0 && price == 0) continue;
        emit(*this, symbol, i < n ? Side::Buy : Side::Sell, std::int64_t{price} * 1000000,
             fixed_point(quantity).value_or(0), sequence);  // an int32 always fits once scaled
    }
}

}  // namespace Book
