#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A checking reader for the exchange's JSON messages (snapshot bodies, depth diffs, kline
// filters) that builds no tree: a peer's message costs no memory beyond its own text, however
// it nests. It accepts exactly the documents the library reader (nlohmann) accepts — UTF-8
// checked, escapes checked, a leading byte-order mark skipped, numbers a double cannot hold
// refused — and refuses in addition anything nested deeper than kMaxDepth containers
// ("nested too deeply"). Every refusal is std::invalid_argument; nothing is allocated
// unless a refusal's message is built.
//
// The values it hands out are views into the caller's text: valid while the text is.
namespace ExchangeJson {

// Open arrays and objects at once, the outermost one counted.
constexpr int kMaxDepth = 32;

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
void read_members(std::string_view text, const std::string_view (&names)[N], Value (&values)[N]);

// Calls each(const Value&) for every element of an array value that read_members handed out
// (the value was checked with its document, so nothing is refused here); a value of another
// kind has no elements.
template <typename Each>
void for_each_element(const Value& array, Each each);
// Likewise each(name, escaped, const Value&) for every member of an object value.
template <typename Each>
void for_each_member(const Value& object, Each each);

// Whether a member name as written (escaped: it holds a backslash) is wanted; a name with
// escapes is compared decoded, as the library compares it.
bool same_name(std::string_view written, bool escaped, std::string_view wanted);
// The content of a string value with its escapes decoded (UTF-8).
std::string decoded(const Value& string);
// A number value that the library reads as an unsigned integer (digits only, at most 2^64 - 1).
std::optional<std::uint64_t> unsigned_integer(const Value& number);

namespace detail {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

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
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    }
    // The library reader takes a NUL byte after the document for the end of its input.
    void end() {
        space();
        if (more() && text_[at_] != '\0') fail("text after the document");
    }

    // One value of any kind, containers checked to their end; depth counts the containers
    // already open around it.
    Value value(int depth);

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
    std::string_view string(bool& escaped);
    void utf8();
    void escape();
    std::string_view number();
    void word(std::string_view w);

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace detail

template <std::size_t N>
void read_members(std::string_view text, const std::string_view (&names)[N], Value (&values)[N]) {
    detail::Scanner s(text);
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
    detail::Scanner s(array.text);
    s.array(0, [&](const Value& v) { each(v); });
}

template <typename Each>
void for_each_member(const Value& object, Each each) {
    if (object.kind != Kind::object) return;
    detail::Scanner s(object.text);
    s.object(0, each);
}

}  // namespace ExchangeJson
