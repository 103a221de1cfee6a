#include "exchange/trade_handler.h"

#include <endian.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tick/packets.h"
#include "tick/rings.h"
#include "tick/thread_pinning.h"

namespace tradeHandler {

namespace {

using nlohmann::json;

constexpr std::int32_t kTrade = 1;
constexpr std::int32_t kKline = 2;

void put(HFTStorage::Packet& frame, int word, std::int64_t value) {
    frame.words[word] = static_cast<std::int64_t>(htobe64(static_cast<std::uint64_t>(value)));
}

std::int64_t decimal_member(const json& object, const char* key) {
    return scaled_decimal(object.at(key).get_ref<const std::string&>());
}

std::int64_t integer_member(const json& object, const char* key) {
    const json& value = object.at(key);
    if (!value.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    return value.get<std::int64_t>();
}

// All reading happens before the frame is written, so a bad message leaves nothing behind.
HFTStorage::Packet trade_frame(const json& message, std::int64_t slot) {
    const std::int64_t event_time = integer_member(message, "E");
    const std::int64_t trade_id = integer_member(message, "t");
    const std::int64_t price = decimal_member(message, "p");
    const std::int64_t quantity = decimal_member(message, "q");
    const std::int64_t trade_time = integer_member(message, "T");
    const bool maker = message.at("m").get<bool>();
    HFTStorage::Packet frame{};
    put(frame, 0, slot);
    put(frame, 1, event_time);
    put(frame, 2, trade_id);
    put(frame, 3, price);
    put(frame, 4, quantity);
    put(frame, 5, trade_time);
    put(frame, 6, maker ? 1 : 0);
    frame.length = 56;
    return frame;
}

HFTStorage::Packet kline_frame(const json& message, std::int64_t slot) {
    const json& candle = message.at("k");
    const std::int64_t start = integer_member(candle, "t");
    static constexpr const char* kDecimals[] = {"o", "h", "l", "c", "v", "q", "V", "Q"};
    std::int64_t values[8];
    for (int i = 0; i < 8; ++i) values[i] = decimal_member(candle, kDecimals[i]);
    HFTStorage::Packet frame{};
    put(frame, 0, slot);
    put(frame, 1, start);
    for (int i = 0; i < 8; ++i) put(frame, 2 + i, values[i]);
    frame.length = 80;
    return frame;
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
    HFTStorage::Packet frame;
    try {
        const json message = json::parse(record.payload);
        frame = record.kind == kTrade ? trade_frame(message, record.symbolIndex) : kline_frame(message, record.symbolIndex);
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
    }
}

}  // namespace tradeHandler
