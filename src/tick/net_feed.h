#pragma once

#include <cstdint>
#include <stop_token>

// Thread 0, the first station of a tick's road: UDP datagrams on port 9090 into
// HFTStorage::PacketParseQueue as Packet records (frame format: doc/udp_frame.md). The
// receiver does not look inside a datagram; the frame processor tests symbol and length.
// Its wait for a datagram is bounded, so a silent feed still sees the stop request.

namespace NetFeed {

constexpr std::uint16_t kFeedPort = 9090;

// Thread 0: pins itself to processor id, binds UDP port 9090 on all IPv4 interfaces and runs
// receive_datagrams. A socket that cannot be opened or bound prints the perror line for
// "socket" or "bind" and ends the thread for good.
void run_receiver(std::stop_token stop, int id);

// The receive loop over a bound UDP socket (which stays the caller's), until stop. A datagram
// whose length is not a multiple of 8, a failed receive, and a datagram longer than a Packet
// holds (dropped and counted in HFTStorage::dropped, never copied past the record) print
// "Invalid packet\n". An empty datagram is queued like any other (the frame processor ignores
// it); a wait that times out or is interrupted prints nothing. A full ring drops the frame and
// counts it in HFTStorage::dropped.
void receive_datagrams(std::stop_token stop, int socket);

// Writes "Invalid packet\n" to standard error.
void packet_error();

}  // namespace NetFeed
