#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "tick/packets.h"

// Thread 1, the packet parser: each frame from HFTStorage::PacketParseQueue applied to its
// slot (doc/udp_frame.md): values into the column rings, the slot's indicators run, one
// StrategySignal per strategy into HFTStorage::webSocketsPacketParser, then the batch writer.
// It is the only writer of the rings, the top words and the indicator and strategy objects.

namespace NetFeed {

// Records the packet parser took from the ring, accepted or not. Nothing reads it but tests.
extern std::atomic<std::int64_t> count;

// Thread 1: pins itself to processor id and runs parse_packets.
void run_packet_parser(std::stop_token stop, int id);

// Busy-polls HFTStorage::PacketParseQueue and applies every frame, until stop. An exception
// from a frame (the batch writer's, an attached entry's) prints one line on standard error
// and the loop goes on with the next frame. Between frames it acknowledges an appender's
// retirement (BatchWriter::betweenFrames); as the ring's one consumer, it is the only loop.
void parse_packets(std::stop_token stop);

// Applies one frame of length bytes to the slot its word 0 names; packet parser thread only.
// A frame for an id above 99 (read unsigned), an unused slot, or of a length other than
// 8 x (1 + columns + 4 x TOP) changes nothing but count. While the signal ring is full it
// waits; once stop is requested it gives up and the frame's remaining signals are lost, but
// the frame still counts towards its table's batch record.
// Throws what the batch writer or an attached entry throws.
void process_packet(const HFTStorage::Packet& packet, long length, std::stop_token stop = {});

}  // namespace NetFeed
