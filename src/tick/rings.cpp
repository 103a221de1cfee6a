/*
 * Defines the tick pipeline's rings and their push helpers. push_packet queues a frame under
 * packetParseProducers, so its two producers take turns, and counts a full ring in dropped.
 * push_signal keeps retrying until there is room or stop is requested.
 */
#include "tick/rings.h"

#include "base/load_order.h"

SPSCQueue<StrategySignal, 1024> web_socket_queue QUORCORE_LOAD_A(12);

namespace HFTStorage {

SPSCQueue<StrategySignal, 1024> webSocketsPacketParser QUORCORE_LOAD_B(4);
SPSCQueue<Packet, 1024> PacketParseQueue QUORCORE_LOAD_B(5);
constinit std::mutex packetParseProducers;
constinit std::atomic<std::int64_t> dropped{0};

bool push_packet(const Packet& packet) {
    // copy_frame copies only the frame's length in bytes into the slot, not the whole 1,032-byte
    // record.
    if (try_push_guarded(PacketParseQueue, packetParseProducers, packet, copy_frame)) return true;
    dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool push_signal(const StrategySignal& signal, std::stop_token stop) {
    while (!webSocketsPacketParser.try_push(signal))
        if (stop.stop_requested()) return false;
    return true;
}

}  // namespace HFTStorage
