#include "exchange/trade_handler.h"

#include <endian.h>
#include <malloc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/thread_pinning.h"
#include "exchange/message_reader.h"
#include "tick/packets.h"
#include "tick/rings.h"

namespace tradeHandler {

namespace {

constexpr std::int32_t kTrade = 1;
constexpr std::int32_t kKline = 2;
constexpr std::size_t kLargePayload = 1u << 20;  // as the stream clients' large message

// The messages are read as the normaliser always read them: the JSON grammar, at most 32
// containers open, nothing around the object (see ExchangeJson::Checks).
constexpr ExchangeJson::Checks kChecks = ExchangeJson::Checks::grammar;

using ExchangeJson::Kind;
using ExchangeJson::Value;

const Value& member(const Value& v, const char* key) {
    if (v.kind == Kind::none) throw std::out_of_range(std::string("key '") + key + "' not found");
    return v;
}

std::int64_t integer_member(const Value& found, const char* key) {
    const Value& v = member(found, key);
    std::int64_t out = 0;
    const auto [end, ec] = v.kind == Kind::number ? std::from_chars(v.text.data(), v.text.data() + v.text.size(), out)
                                                  : std::from_chars_result{v.text.data(), std::errc::invalid_argument};
    if (ec == std::errc::result_out_of_range) throw std::out_of_range(std::string("\"") + key + "\" is out of range");
    if (ec != std::errc() || end != v.text.data() + v.text.size())
        throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    return out;
}

std::int64_t decimal_member(const Value& found, const char* key) {
    const Value& v = member(found, key);
    if (v.kind != Kind::string) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    return scaled_decimal(v.text);
}

bool boolean_member(const Value& found, const char* key) {
    const Value& v = member(found, key);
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
    static constexpr std::string_view kNames[] = {"E", "t", "p", "q", "T", "m"};
    Value v[6];
    ExchangeJson::read_members(text, kNames, v, kChecks);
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
    static constexpr std::string_view kOuter[] = {"k"};
    Value outer[1];
    ExchangeJson::read_members(text, kOuter, outer, kChecks);
    const Value& candle = member(outer[0], "k");
    if (candle.kind != Kind::object) throw std::invalid_argument("\"k\" is not an object");
    static constexpr std::string_view kNames[] = {"t", "o", "h", "l", "c", "v", "q", "V", "Q"};
    static constexpr const char* kDecimals[] = {"o", "h", "l", "c", "v", "q", "V", "Q"};
    Value v[9];
    ExchangeJson::read_members(candle.text, kNames, v, kChecks);  // checked with its message already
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
