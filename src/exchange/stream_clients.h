#pragma once

#include <stop_token>
#include <string>

#include "exchange/exchange_settings.h"
#include "exchange/trade_packets.h"

// The exchange's kline and trade streams of one instrument, read over the verified
// TLS/WebSocket connection of exchange/tls_connection.h to the stream host setting. Each kept
// message goes, unparsed, to the normaliser (thread 4) as a copy of the template with its
// payload set. A call returns only when the stream fails or ends (closed by the exchange,
// dead, or stop requested: the engine's exit); nothing is reported and nothing is retried.
// Wire formats: doc/exchange_frames.md.
namespace BinanceHandler {

// True when text may name an instrument or an interval in a stream target: not empty, only
// letters, digits, '.', '_' and '-'. The executors refuse anything else, so no statement text
// can change the target.
bool stream_name(const std::string& text);

// The kline client's filter: true only for a JSON object whose "k" is an object with "x" the
// boolean true (a closed candle). Anything else, unparsable text included, is false.
bool closed_candle(const std::string& text);

// "/ws/" + symbol in lower case + "@kline_" + interval (case kept: 1m is not 1M).
std::string kline_stream_target(const std::string& symbol, const std::string& interval);
// "/ws/" + symbol in lower case + "@trade".
std::string trade_stream_target(const std::string& symbol);

class BinanceOHLCSync {
public:
    // Queues the messages of closed candles only (a JSON object whose "k" has "x" the boolean
    // true), with kind 2; every other message is skipped.
    static void run(tradePackets::webSocketDataPacket& templ, std::string& interval, std::stop_token stop = {},
                    const ExchangeSettings::ConnectionLimits& limits = {});
};

class BinanceTradeSync {
public:
    // Queues every message, whatever it holds, with the template's kind.
    static void run(const tradePackets::webSocketDataPacket& templ, std::stop_token stop = {},
                    const ExchangeSettings::ConnectionLimits& limits = {});
};

}  // namespace BinanceHandler
