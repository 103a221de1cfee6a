#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A checking reader for the exchange's JSON messages (snapshot bodies, depth diffs, kline
// filters, trade and kline messages) that builds no tree: a peer's message costs no memory
// beyond its own text, however it nests. By default it accepts exactly the documents the
// library reader (nlohmann) accepts — UTF-8 checked, escapes checked, a leading byte-order
// mark skipped, numbers a double cannot hold refused — and refuses in addition anything
// nested deeper than kMaxDepth containers ("nested too deeply"). Every refusal is
// std::invalid_argument; nothing is allocated unless a refusal's message is built.
//
// Hand-written rather than nlohmann's SAX parser with a depth-limiting handler, which builds no
// tree either: in one run (bench/trade_normaliser_bench.cpp, bench/depth_sync_bench.cpp,
// medians of 9) nlohmann SAX took 1,137 ns and 7 allocations per trade message vs 241 ns and
// none here, 2,683 ns and 7 vs 713 ns and none per kline, 5,500 ns and 6 vs 501 ns and none
// for a depth diff's ids, and 1.1 to 1.4 times the time (1.36 times the instructions) and 7
// allocations vs none for a 5,000-level snapshot body into the book. Nor can it read as the
// normaliser does: it refuses ill-formed UTF-8, lone surrogates and non-finite numbers in
// members the frame does not use, takes a byte-order mark, and its refusals say other texts.
//
// The values it hands out are views into the caller's text: valid while the text is.
namespace ExchangeJson {

// Open arrays and objects at once, the outermost one counted.
constexpr int kMaxDepth = 32;

// What a document is checked for. library: all of the above. grammar: the JSON grammar and
// the depth limit alone, as the trade normaliser reads its messages: bytes from 0x80 on in a
// string and \u escapes (surrogates too) are taken as written, a number of any size is a
// number, and nothing may stand before the document or after it (no byte-order mark, no NUL).
enum class Checks : std::uint8_t { library, grammar };

enum class Kind : std::uint8_t { none, string, number, boolean_true, boolean_false, null, object, array };

struct Value {
    Kind kind = Kind::none;   // none: the member was not there
    std::string_view text;    // a string's content as written (escapes undecoded), else the value's bytes
    bool escaped = false;     // a string holding a backslash
};

// Reads text as one JSON document whose top level is an object; values[i] receives the value
// of the member named names[i] (the last one when a name repeats, as the library keeps), and
// stays Kind::none when there is none. A top level of another kind is a refusal too.
template <std::size_t N>
void read_members(std::string_view text, const std::string_view (&names)[N], Value (&values)[N],
                  Checks checks = Checks::library);

// Calls each(const Value&) for every element of an array value that read_members handed out
// (the value was checked with its document, so nothing is refused here); a value of another
// kind has no elements.
template <typename Each>
void for_each_element(const Value& array, Each each);
// Likewise each(name, escaped, const Value&) for every member of an object value.
template <typename Each>
void for_each_member(const Value& object, Each each);

// Whether a member name as written (escaped: it holds a backslash) is wanted; a name with
// escapes is compared decoded, as the library compares it, without building the decoded name.
// A name holding a lone surrogate (grammar checks only) is no wanted name.
inline bool same_name(std::string_view written, bool escaped, std::string_view wanted);
// The content of a string value with its escapes decoded (UTF-8; a lone surrogate, which only
// grammar checks let through, becomes U+FFFD).
std::string decoded(const Value& string);
// A number value that the library reads as an unsigned integer (digits only, at most 2^64 - 1).
std::optional<std::uint64_t> unsigned_integer(const Value& number);

namespace detail {

bool same_escaped_name(std::string_view written, std::string_view wanted);

class Scanner {
public:
    explicit Scanner(std::string_view text, Checks checks = Checks::library) : text_(text), checks_(checks) {}

    [[noreturn]] void fail(const char* what) const;
    void space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? text_[at_] : '\0'; }
    void take(char c, const char* what) {
        if (peek() != c) fail(what);
        ++at_;
    }
    void skip_bom() {
        if (checks_ == Checks::library && text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    }
    // The library reader takes a NUL byte after the document for the end of its input.
    void end() {
        space();
        if (more() && (text_[at_] != '\0' || checks_ == Checks::grammar)) fail("text after the document");
    }

    // One value of any kind, containers checked to their end; depth counts the containers
    // already open around it. The common paths are here, in line, for the normaliser's sake.
    Value value(int depth) {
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

    // The members of an object at the cursor; each(name, escaped, value).
    template <typename Each>
    void object(int depth, Each each) {
        if (depth >= kMaxDepth) fail("nested too deeply");
        take('{', "an object expected");
        space();
        if (peek() == '}') {
            ++at_;
            return;
        }
        for (;;) {
            space();
            bool escaped = false;
            const std::string_view name = string(escaped);
            space();
            take(':', "':' expected");
            space();
            each(name, escaped, value(depth + 1));
            space();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            take('}', "',' or '}' expected");
            return;
        }
    }

    // The elements of an array at the cursor; each(value).
    template <typename Each>
    void array(int depth, Each each) {
        if (depth >= kMaxDepth) fail("nested too deeply");
        take('[', "an array expected");
        space();
        if (peek() == ']') {
            ++at_;
            return;
        }
        for (;;) {
            space();
            each(value(depth + 1));
            space();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            take(']', "',' or ']' expected");
            return;
        }
    }

private:
    std::string_view string(bool& escaped) {
        take('"', "a string expected");
        const std::size_t from = at_;
        for (;;) {
            std::size_t at = at_;  // plain bytes first, without a store of the cursor each
            while (at < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[at]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++at;
            }
            at_ = at;
            if (!more()) fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return text_.substr(from, at_ - 1 - from);
            }
            if (c < 0x20) fail("control character in a string");
            if (c == '\\') {
                escaped = true;
                escape();
            } else if (checks_ == Checks::library) {
                utf8();
            } else {
                ++at_;
            }
        }
    }

    void digits() {
        const std::size_t start = at_;
        while (more() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        if (at_ == start) fail("digits expected");
    }

    std::string_view number() {
        const std::size_t from = at_;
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
        // An integer of up to 18 digits fits 64 bits; a longer one or any other number is read
        // by the library as a double, which must be finite.
        if (checks_ == Checks::library && (!integer || out.size() > 18)) finite(out, integer);
        return out;
    }

    void word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) fail("unknown literal");
        at_ += w.size();
    }

    void utf8();
    void escape();
    void finite(std::string_view number, bool integer) const;

    std::string_view text_;
    std::size_t at_ = 0;
    Checks checks_;
};

}  // namespace detail

inline bool same_name(std::string_view written, bool escaped, std::string_view wanted) {
    if (escaped) return detail::same_escaped_name(written, wanted);
    // Byte by byte: names are a few bytes, and a call to memcmp for each name wanted and each
    // member read costs more than the rest of a message's reading.
    if (written.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (written[i] != wanted[i]) return false;
    return true;
}

template <std::size_t N>
void read_members(std::string_view text, const std::string_view (&names)[N], Value (&values)[N], Checks checks) {
    detail::Scanner s(text, checks);
    s.skip_bom();
    s.space();
    if (s.peek() != '{') {
        s.value(0);  // refuses what is no JSON at all before the kind is refused
        s.end();
        s.fail("the document is not an object");
    }
    s.object(0, [&](std::string_view name, bool escaped, const Value& v) {
        for (std::size_t i = 0; i < N; ++i)
            if (same_name(name, escaped, names[i])) values[i] = v;
    });
    s.end();
}

template <typename Each>
void for_each_element(const Value& array, Each each) {
    if (array.kind != Kind::array) return;
    detail::Scanner s(array.text, Checks::grammar);  // checked with its document already
    s.array(0, [&](const Value& v) { each(v); });
}

template <typename Each>
void for_each_member(const Value& object, Each each) {
    if (object.kind != Kind::object) return;
    detail::Scanner s(object.text, Checks::grammar);  // checked with its document already
    s.object(0, each);
}

}  // namespace ExchangeJson
