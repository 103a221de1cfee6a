#include "exchange/message_reader.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace ExchangeJson {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at text[at], or -1.
int code_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int out = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        out = out * 16 + d;
    }
    return out;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The library reads a number that is no integer of 64 bits as a double and refuses one that
// is not finite; the C locale's reading, whatever the process's locale.
bool finite_as_double(std::string_view number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    char buffer[64];
    std::string copy;
    const char* text = buffer;
    if (number.size() < sizeof buffer) {
        number.copy(buffer, number.size());
        buffer[number.size()] = '\0';
    } else {
        copy.assign(number);  // only past 63 digits, never in an exchange's message
        text = copy.c_str();
    }
    return std::isfinite(strtod_l(text, nullptr, c_locale));
}

}  // namespace

namespace detail {

void Scanner::fail(const char* what) const {
    throw std::invalid_argument("JSON syntax error at byte " + std::to_string(at_) + ": " + what);
}

Value Scanner::value(int depth) {
    const std::size_t from = at_;
    switch (peek()) {
        case '"': {
            bool escaped = false;
            const std::string_view content = string(escaped);
            return {Kind::string, content, escaped};
        }
        case '{':
            object(depth, [](std::string_view, bool, const Value&) {});
            return {Kind::object, text_.substr(from, at_ - from)};
        case '[':
            array(depth, [](const Value&) {});
            return {Kind::array, text_.substr(from, at_ - from)};
        case 't':
            word("true");
            return {Kind::boolean_true, text_.substr(from, 4)};
        case 'f':
            word("false");
            return {Kind::boolean_false, text_.substr(from, 5)};
        case 'n':
            word("null");
            return {Kind::null, text_.substr(from, 4)};
        default:
            if (peek() != '-' && (peek() < '0' || peek() > '9')) fail("a value expected");
            return {Kind::number, number()};
    }
}

std::string_view Scanner::string(bool& escaped) {
    take('"', "a string expected");
    const std::size_t from = at_;
    for (;;) {
        if (!more()) fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            ++at_;
            return text_.substr(from, at_ - 1 - from);
        }
        if (c < 0x20) fail("control character in a string");
        if (c == '\\') {
            escaped = true;
            escape();
        } else if (c >= 0x80) {
            utf8();
        } else {
            ++at_;
        }
    }
}

// One escape at the cursor (its backslash included); a high surrogate must be followed by
// the escape of a low one, and a low one must not stand alone.
void Scanner::escape() {
    ++at_;
    if (!more()) fail("unterminated string");
    const char e = text_[at_++];
    if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) fail("bad escape");
        return;
    }
    const int unit = code_unit(text_, at_);
    if (unit < 0) fail("bad \\u escape");
    at_ += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("a low surrogate without a high one");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (text_.substr(at_, 2) != "\\u") fail("a high surrogate without a low one");
        const int low = code_unit(text_, at_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without a low one");
        at_ += 6;
    }
}

// One UTF-8 sequence of two to four bytes at the cursor, as RFC 3629 allows it.
void Scanner::utf8() {
    const auto byte = [&](std::size_t i) { return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0; };
    const unsigned char lead = byte(0);
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    int length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        fail("ill-formed UTF-8");
    }
    if (byte(1) < low || byte(1) > high) fail("ill-formed UTF-8");
    for (int i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) fail("ill-formed UTF-8");
    at_ += static_cast<std::size_t>(length);
}

std::string_view Scanner::number() {
    const std::size_t from = at_;
    const auto digits = [&] {
        const std::size_t start = at_;
        while (more() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        if (at_ == start) fail("digits expected");
    };
    if (peek() == '-') ++at_;
    if (peek() == '0')
        ++at_;
    else
        digits();
    bool integer = true;
    if (peek() == '.') {
        ++at_;
        digits();
        integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++at_;
        if (peek() == '+' || peek() == '-') ++at_;
        digits();
        integer = false;
    }
    const std::string_view out = text_.substr(from, at_ - from);
    // An integer of up to 18 digits fits 64 bits; a longer one or any other number is read as
    // a double, which must be finite.
    if (!integer || out.size() > 18) {
        bool fits = false;
        if (integer) {
            if (out[0] == '-') {
                std::int64_t v = 0;
                fits = std::from_chars(out.data(), out.data() + out.size(), v).ec == std::errc();
            } else {
                std::uint64_t v = 0;
                fits = std::from_chars(out.data(), out.data() + out.size(), v).ec == std::errc();
            }
        }
        if (!fits && !finite_as_double(out)) fail("number overflow");
    }
    return out;
}

void Scanner::word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) fail("unknown literal");
    at_ += w.size();
}

}  // namespace detail

bool same_name(std::string_view written, bool escaped, std::string_view wanted) {
    if (!escaped) return written == wanted;
    return decoded(Value{Kind::string, written, true}) == wanted;
}

std::string decoded(const Value& string) {
    const std::string_view text = string.text;
    if (!string.escaped) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = static_cast<std::uint32_t>(code_unit(text, i));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // checked: a low surrogate's escape follows
                    const auto low = static_cast<std::uint32_t>(code_unit(text, i + 2));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                put_utf8(out, cp);
                break;
            }
            default: out += e;  // '"', '\\', '/'
        }
    }
    return out;
}

std::optional<std::uint64_t> unsigned_integer(const Value& number) {
    if (number.kind != Kind::number) return std::nullopt;
    const std::string_view t = number.text;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
}

}  // namespace ExchangeJson
