#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/spsc_queue.h"
#include "tick/packets.h"

// The tick pipeline's hand-off rings. Each has one consumer; each producer pushes through
// the helper below that carries its ring's full-ring policy.

namespace HFTStorage {

// Frames from the UDP receiver (thread 0) and the trade normaliser (thread 4) to the packet
// parser (thread 1). Two producers: push only with push_packet.
extern SPSCQueue<Packet, 1024> PacketParseQueue;
extern std::mutex packetParseProducers;

// Frames dropped: those that found PacketParseQueue full, and the UDP receiver's invalid
// datagrams. Nothing reads it but tests.
extern std::atomic<std::int64_t> dropped;

// Signals from the packet parser to the strategy-signal forwarder (thread 2).
extern SPSCQueue<StrategySignal, 1024> webSocketsPacketParser;

// Pushes a frame into PacketParseQueue under the producers' lock; on a full ring the frame is
// dropped and counted in dropped. Returns whether it was queued.
bool push_packet(const Packet& packet);

// Pushes a signal into webSocketsPacketParser, waiting (re-reading the consumer's counter)
// while the ring is full. Gives up only when stop is requested, so that exit never waits on
// a forwarder that has already stopped. Returns whether it was queued.
bool push_signal(const StrategySignal& signal, std::stop_token stop);

}  // namespace HFTStorage

// Signals from the forwarder to the WebSocket server's timer (thread 3). A full ring drops the
// signal silently: try_push alone is its policy.
extern SPSCQueue<StrategySignal, 1024> web_socket_queue;
