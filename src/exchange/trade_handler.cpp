#include "exchange/trade_handler.h"

#include <endian.h>
#include <malloc.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/thread_pinning.h"
#include "tick/packets.h"
#include "tick/rings.h"

namespace tradeHandler {

namespace {

constexpr std::int32_t kTrade = 1;
constexpr std::int32_t kKline = 2;
constexpr std::size_t kLargePayload = 1u << 20;  // as the stream clients' large message

// A strict reader of one JSON object that keeps, for each top-level member, the span of its
// value: enough for the flat trade and kline messages, and no allocation per message. Nested
// values are checked and skipped; the "k" object is read again on its own.
class Members {
public:
    enum class Kind : std::uint8_t { none, string, number, boolean_true, boolean_false, null, object, array };
    struct Value {
        Kind kind = Kind::none;
        std::string_view text;  // a string's content (escapes left as written), else the value's bytes
    };

    // Reads text as one object; keys holds the one-character member names wanted (the
    // exchange's keys are single letters), values[i] receives key i's value (the last one when
    // a key repeats). Throws std::invalid_argument on bad JSON.
    template <std::size_t N>
    static void read(std::string_view text, const char (&keys)[N], Value (&values)[N - 1]) {
        Members m(text);
        m.space();
        m.object([&](std::string_view key, const Value& v) {
            if (key.size() != 1) return;
            for (std::size_t i = 0; i + 1 < N; ++i)
                if (key[0] == keys[i]) values[i] = v;
        });
        m.space();
        if (m.at_ != m.text_.size()) m.fail("text after the object");
    }

private:
    explicit Members(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const char* what) const {
        throw std::invalid_argument(std::string("JSON syntax error at byte ") + std::to_string(at_) + ": " + what);
    }
    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? text_[at_] : '\0'; }
    void space() {
        while (more() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }
    void take(char c, const char* what) {
        if (peek() != c) fail(what);
        ++at_;
    }

    std::string_view string() {
        take('"', "a string expected");
        const std::size_t from = at_;
        for (;;) {
            if (!more()) fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"') return text_.substr(from, at_ - 1 - from);
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c == '\\') {
                if (!more()) fail("unterminated string");
                const char e = text_[at_++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i, ++at_)
                        if (!more() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) fail("bad \\u escape");
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    fail("bad escape");
                }
            }
        }
    }

    void digits() {
        const std::size_t from = at_;
        while (more() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        if (at_ == from) fail("digits expected");
    }
    std::string_view number() {
        const std::size_t from = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0')
            ++at_;
        else
            digits();
        if (peek() == '.') {
            ++at_;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            digits();
        }
        return text_.substr(from, at_ - from);
    }
    void word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) fail("unknown literal");
        at_ += w.size();
    }

    // depth: the containers open around the value, less the outermost object. At most 32
    // containers are open at once, the outermost counted, as every reader of exchange messages.
    Value value(int depth) {
        const std::size_t from = at_;
        switch (peek()) {
            case '"':
                return {Kind::string, string()};
            case '{':
                if (depth + 2 > 32) fail("nested too deeply");
                object([](std::string_view, const Value&) {}, depth + 1);
                return {Kind::object, text_.substr(from, at_ - from)};
            case '[':
                if (depth + 2 > 32) fail("nested too deeply");
                ++at_;
                space();
                if (peek() == ']') {
                    ++at_;
                } else {
                    for (;;) {
                        space();
                        value(depth + 1);
                        space();
                        if (peek() == ',') {
                            ++at_;
                            continue;
                        }
                        take(']', "',' or ']' expected");
                        break;
                    }
                }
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
                return {Kind::number, number()};
        }
    }

    template <typename Each>
    void object(Each each, int depth = 0) {
        take('{', "an object expected");
        space();
        if (peek() == '}') {
            ++at_;
            return;
        }
        for (;;) {
            space();
            const std::string_view key = string();
            space();
            take(':', "':' expected");
            space();
            each(key, value(depth));
            space();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            take('}', "',' or '}' expected");
            return;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

using Kind = Members::Kind;

const Members::Value& member(const Members::Value& v, const char* key) {
    if (v.kind == Kind::none) throw std::out_of_range(std::string("key '") + key + "' not found");
    return v;
}

std::int64_t integer_member(const Members::Value& found, const char* key) {
    const Members::Value& v = member(found, key);
    std::int64_t out = 0;
    const auto [end, ec] = v.kind == Kind::number ? std::from_chars(v.text.data(), v.text.data() + v.text.size(), out)
                                                  : std::from_chars_result{v.text.data(), std::errc::invalid_argument};
    if (ec == std::errc::result_out_of_range) throw std::out_of_range(std::string("\"") + key + "\" is out of range");
    if (ec != std::errc() || end != v.text.data() + v.text.size())
        throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    return out;
}

std::int64_t decimal_member(const Members::Value& found, const char* key) {
    const Members::Value& v = member(found, key);
    if (v.kind != Kind::string) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    return scaled_decimal(v.text);
}

bool boolean_member(const Members::Value& found, const char* key) {
    const Members::Value& v = member(found, key);
    if (v.kind != Kind::boolean_true && v.kind != Kind::boolean_false)
        throw std::invalid_argument(std::string("\"") + key + "\" is not a boolean");
    return v.kind == Kind::boolean_true;
}

void put(HFTStorage::Packet& frame, int word, std::int64_t value) {
    frame.words[word] = static_cast<std::int64_t>(htobe64(static_cast<std::uint64_t>(value)));
}

// All reading happens before the frame is written, so a bad message leaves nothing behind.
// Only the frame's words are written: the ring copies length bytes, no more.
void trade_frame(std::string_view text, std::int64_t slot, HFTStorage::Packet& frame) {
    Members::Value v[6];
    Members::read(text, "EtpqTm", v);
    const std::int64_t event_time = integer_member(v[0], "E");
    const std::int64_t trade_id = integer_member(v[1], "t");
    const std::int64_t price = decimal_member(v[2], "p");
    const std::int64_t quantity = decimal_member(v[3], "q");
    const std::int64_t trade_time = integer_member(v[4], "T");
    const bool maker = boolean_member(v[5], "m");
    put(frame, 0, slot);
    put(frame, 1, event_time);
    put(frame, 2, trade_id);
    put(frame, 3, price);
    put(frame, 4, quantity);
    put(frame, 5, trade_time);
    put(frame, 6, maker ? 1 : 0);
    frame.length = 56;
}

void kline_frame(std::string_view text, std::int64_t slot, HFTStorage::Packet& frame) {
    Members::Value outer[1];
    Members::read(text, "k", outer);
    const Members::Value& candle = member(outer[0], "k");
    if (candle.kind != Kind::object) throw std::invalid_argument("\"k\" is not an object");
    static constexpr const char* kDecimals[] = {"o", "h", "l", "c", "v", "q", "V", "Q"};
    Members::Value v[9];
    Members::read(candle.text, "tohlcvqVQ", v);
    const std::int64_t start = integer_member(v[0], "t");
    std::int64_t values[8];
    for (int i = 0; i < 8; ++i) values[i] = decimal_member(v[1 + i], kDecimals[i]);
    put(frame, 0, slot);
    put(frame, 1, start);
    for (int i = 0; i < 8; ++i) put(frame, 2 + i, values[i]);
    frame.length = 80;
}

}  // namespace

std::int64_t scaled_decimal(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("the number \"" + std::string(text) + "\" is out of range");
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw std::invalid_argument("\"" + std::string(text) + "\" is no decimal number");
    const double scaled = std::trunc(value * 1e8);
    // The cast is defined only inside the int64 range: 2^63 itself is already outside.
    if (!std::isfinite(scaled) || scaled < -0x1p63 || scaled >= 0x1p63)
        throw std::out_of_range("the number \"" + std::string(text) + "\" times 1e8 does not fit 64 bits");
    return static_cast<std::int64_t>(scaled);
}

void handle_trade_packet(tradePackets::webSocketDataPacket& record) {
    if (record.exchange != 1) return;
    if (record.kind != kTrade && record.kind != kKline) return;
    HFTStorage::Packet frame;  // words past the frame's length are never copied or read
    try {
        if (record.kind == kTrade)
            trade_frame(record.payload, record.symbolIndex, frame);
        else
            kline_frame(record.payload, record.symbolIndex, frame);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] handle_trade_packet %s parse error: %s\n", record.kind == kTrade ? "Trade" : "OHLC",
                     e.what());
        std::fflush(stderr);
        return;
    }
    HFTStorage::push_packet(frame);  // a full ring drops and counts
}

void run_trade_handler(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    normalise_messages(stop);
}

void normalise_messages(std::stop_token stop) {
    tradePackets::webSocketDataPacket record;
    while (!stop.stop_requested()) {
        if (!tradePackets::tradePacketsQueue.try_pop(record)) continue;
        try {
            handle_trade_packet(record);
        } catch (...) {
            // handle_trade_packet throws nothing; an allocation failure loses this message only.
        }
        // The next pop hands this buffer to the ring slot, which would keep it: a large
        // message's heap goes back instead, and glibc is asked to return it.
        if (record.payload.capacity() > kLargePayload) {
            std::string().swap(record.payload);
            ::malloc_trim(0);
        }
    }
}

}  // namespace tradeHandler
