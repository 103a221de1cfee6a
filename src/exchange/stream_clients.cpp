#include "exchange/stream_clients.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "exchange/message_reader.h"
#include "exchange/tls_connection.h"

namespace BinanceHandler {

namespace {

std::string lower_case(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::size_t kLargeMessage = 1u << 20;

// Waits for ring space without losing the message. The normaliser frees a slot within
// microseconds when it runs; a longer wait backs off to short sleeps so a stalled ring does not
// hold a processor, and a stop request ends the wait (the message is then dropped with the
// stream). Whether it was queued.
bool push_waiting(const tradePackets::webSocketDataPacket& record, const std::stop_token& stop) {
    for (unsigned tries = 0;; ++tries) {
        if (try_push_guarded(tradePackets::tradePacketsQueue, tradePackets::tradePacketsProducers, record)) return true;
        if (stop.stop_requested()) return false;
        if (tries < 1000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Opens the stream and hands every message that keep() accepts on as a record; returns when
// the stream or the wait for ring space ends. Throws nothing.
template <typename Keep>
void follow(const std::string& target, tradePackets::webSocketDataPacket record, std::stop_token stop,
            const ExchangeSettings::ConnectionLimits& limits, Keep keep) {
    try {
        ExchangeNet::WebSocketClient ws(ExchangeSettings::binance_stream_host(), limits,
                                        [stop] { return stop.stop_requested(); });
        ws.open(target);
        for (;;) {
            std::string text = ws.read();
            if (!keep(text)) {
                // glibc keeps the freed heap of a large message; a skipped one gives it back.
                if (text.size() > kLargeMessage) {
                    std::string().swap(text);
                    ::malloc_trim(0);
                }
                continue;
            }
            record.payload = std::move(text);
            if (!push_waiting(record, stop)) break;
            // The ring holds its own copy; a large one is not kept here until the next message.
            if (record.payload.size() > kLargeMessage) {
                std::string().swap(record.payload);
                ::malloc_trim(0);
            }
        }
        ws.drop();
    } catch (...) {
        // A failed or ended stream ends the task silently.
    }
}

}  // namespace

bool closed_candle(const std::string& text) {
    static constexpr std::string_view kKeys[] = {"k"};
    ExchangeJson::Value candle[1];
    try {
        ExchangeJson::read_members(text, kKeys, candle);
    } catch (const std::invalid_argument&) {
        return false;
    }
    ExchangeJson::Kind closed = ExchangeJson::Kind::none;  // the last "x", as the library keeps
    ExchangeJson::for_each_member(candle[0], [&](std::string_view name, bool escaped, const ExchangeJson::Value& v) {
        if (ExchangeJson::same_name(name, escaped, "x")) closed = v.kind;
    });
    return closed == ExchangeJson::Kind::boolean_true;
}

bool stream_name(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

std::string kline_stream_target(const std::string& symbol, const std::string& interval) {
    return "/ws/" + lower_case(symbol) + "@kline_" + interval;
}

std::string trade_stream_target(const std::string& symbol) { return "/ws/" + lower_case(symbol) + "@trade"; }

void BinanceOHLCSync::run(tradePackets::webSocketDataPacket& templ, std::string& interval, std::stop_token stop,
                          const ExchangeSettings::ConnectionLimits& limits) {
    try {
        tradePackets::webSocketDataPacket record = templ;
        record.kind = 2;
        follow(kline_stream_target(templ.symbol, interval), std::move(record), stop, limits, closed_candle);
    } catch (...) {
        // Only the copies above can throw (no memory); the task ends.
    }
}

void BinanceTradeSync::run(const tradePackets::webSocketDataPacket& templ, std::stop_token stop,
                           const ExchangeSettings::ConnectionLimits& limits) {
    try {
        follow(trade_stream_target(templ.symbol), templ, stop, limits, [](const std::string&) { return true; });
    } catch (...) {
    }
}

}  // namespace BinanceHandler
