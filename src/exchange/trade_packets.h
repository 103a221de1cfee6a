#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/spsc_queue.h"

namespace tradePackets {

// One exchange message on its way to the trade-packet normaliser. A statement fills every
// field but payload; each stream task copies that template and sets payload per message.
struct webSocketDataPacket {
    std::uint8_t exchange;   // 1 = Binance
    std::string symbol;      // exchange symbol as the statement wrote it
    char bookSymbol[24]{};   // the same, at most 23 characters, NUL-terminated, zero padded
    std::string payload;     // raw JSON text of one message
    std::int32_t kind;       // 1 = trade stream, 2 = kline stream
    std::int64_t symbolIndex;  // HFT symbol slot, word 0 of every frame made from it
};

// Exchange messages from every running stream task (pool workers) to the normaliser
// (thread 4). Several producers: push only with try_push_guarded and tradePacketsProducers.
// A full ring makes the task wait; the waiting loop is the task's.
extern SPSCQueue<webSocketDataPacket, 1024> tradePacketsQueue;
extern std::mutex tradePacketsProducers;

}  // namespace tradePackets
