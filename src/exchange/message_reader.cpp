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

// cp's UTF-8 bytes into out; their count.
std::size_t encode(std::uint32_t cp, char (&out)[4]) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

constexpr std::uint32_t kLoneSurrogate = 0xFFFFFFFF;

// The character of the escape at text[i] (its backslash; the scanner checked it), i moved past
// it; kLoneSurrogate for a surrogate without its partner, which grammar checks let through.
std::uint32_t unescape(std::string_view text, std::size_t& i) {
    const char e = text[i + 1];
    i += 2;
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': break;
        default: return static_cast<unsigned char>(e);  // '"', '\\', '/'
    }
    const auto unit = static_cast<std::uint32_t>(code_unit(text, i));
    i += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return kLoneSurrogate;
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (text.substr(i, 2) != "\\u") return kLoneSurrogate;
    const int low = code_unit(text, i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return kLoneSurrogate;
    i += 6;
    return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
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
    if (checks_ == Checks::grammar) return;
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

// A number the library reads as a double must be finite; refused at the byte after it.
void Scanner::finite(std::string_view number, bool integer) const {
    bool fits = false;
    if (integer) {
        if (number[0] == '-') {
            std::int64_t v = 0;
            fits = std::from_chars(number.data(), number.data() + number.size(), v).ec == std::errc();
        } else {
            std::uint64_t v = 0;
            fits = std::from_chars(number.data(), number.data() + number.size(), v).ec == std::errc();
        }
    }
    if (!fits && !finite_as_double(number)) fail("number overflow");
}

}  // namespace detail

bool detail::same_escaped_name(std::string_view written, std::string_view wanted) {
    std::size_t j = 0;  // wanted's bytes matched so far
    for (std::size_t i = 0; i < written.size();) {
        if (written[i] != '\\') {
            if (j == wanted.size() || wanted[j] != written[i]) return false;
            ++i;
            ++j;
            continue;
        }
        const std::uint32_t cp = unescape(written, i);
        if (cp == kLoneSurrogate) return false;
        char bytes[4];
        const std::size_t n = encode(cp, bytes);
        if (wanted.substr(j, n) != std::string_view(bytes, n)) return false;
        j += n;
    }
    return j == wanted.size();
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
        std::uint32_t cp = unescape(text, i);
        if (cp == kLoneSurrogate) cp = 0xFFFD;
        char bytes[4];
        out.append(bytes, encode(cp, bytes));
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
