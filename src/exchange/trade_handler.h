#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "exchange/trade_packets.h"

// Thread 4, the trade-packet normaliser: each exchange message from
// tradePackets::tradePacketsQueue becomes one tick frame in HFTStorage::PacketParseQueue, where
// the packet parser takes it like a UDP datagram. Frame layouts: doc/exchange_frames.md.
namespace tradeHandler {

// Thread 4: pins itself to processor id (as pin_thread_to_cpu) and runs normalise_messages.
void run_trade_handler(std::stop_token stop, int id);

// Busy-polls tradePackets::tradePacketsQueue until stop, handing each record (moved out of
// its slot, so the slot is free at once) to handle_trade_packet.
void normalise_messages(std::stop_token stop);

// One record into at most one frame: kind 1 (trade) gives the 56-byte frame, kind 2 (kline)
// the 80-byte one; another exchange or kind does nothing. A message that cannot be read
// prints one "[ERROR] handle_trade_packet ... parse error: " line on standard error and
// pushes nothing; a full ring drops the frame and counts it in HFTStorage::dropped. Throws
// nothing.
void handle_trade_packet(tradePackets::webSocketDataPacket& record);

// A decimal text times 1e8, truncated toward zero. Locale-free; the whole text must be one
// decimal number and the product must fit an int64, else std::invalid_argument or
// std::out_of_range.
std::int64_t scaled_decimal(std::string_view text);

}  // namespace tradeHandler
