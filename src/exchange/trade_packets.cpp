/*
 * Defines the exchange-message ring from stream tasks to the normaliser, with its producers'
 * mutex.
 */
#include "exchange/trade_packets.h"

#include "base/load_order.h"

namespace tradePackets {

SPSCQueue<webSocketDataPacket, 1024> tradePacketsQueue QUORCORE_LOAD_B(6);
constinit std::mutex tradePacketsProducers;

}  // namespace tradePackets
