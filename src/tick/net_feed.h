#pragma once

#include <cstdint>
#include <stop_token>

// Thread 0, the first station of a tick's road: UDP datagrams on port 9090 into
// HFTStorage::PacketParseQueue as Packet records (frame format: doc/udp_frame.md). The
// receiver does not look inside a datagram; the frame processor tests symbol and length.
// Its wait for a datagram is bounded, so a silent feed still sees the stop request.

namespace NetFeed {

constexpr std::uint16_t kFeedPort = 9090;

// What the feed socket asks of the kernel: room for well over 100 ms of a 500,000-a-second
// feed of small frames, so that a receiver held up for a moment loses nothing in the socket.
constexpr int kReceiveBufferBytes = 32 << 20;

// Thread 0: pins itself to processor id, opens the feed socket on port 9090 with
// open_feed_socket and runs receive_datagrams. A socket that cannot be opened or bound ends
// the thread for good. Either way the port is announced settled (tick/port_readiness.h) once
// it is bound or has failed.
void run_receiver(std::stop_token stop, int id);

// The engine's feed socket: a UDP socket asking for kReceiveBufferBytes of receive buffer
// (SO_RCVBUFFORCE, else SO_RCVBUF), bound to port on all IPv4 interfaces (0: an ephemeral
// port). When the kernel grants less buffer than asked, one line on standard error says what
// it granted. Returns the socket, or -1 after the perror line for "socket" or "bind".
int open_feed_socket(std::uint16_t port);

// The receive loop over a bound UDP socket (which stays the caller's), until stop. A datagram
// whose length is not a multiple of 8, a failed receive, and a datagram longer than a Packet
// holds (never copied past the record) are invalid: each is dropped and counted in
// HFTStorage::dropped. The first prints "Invalid packet\n"; while they keep coming that line
// comes at most once a second, each followed a second later by one line with how many more
// there were since ("N more invalid packets dropped since\n"). Those lines are written by a
// thread of the call's own, never by the receiving thread, and one that standard error cannot
// take when stop comes is given up. An empty datagram is queued like any other (the frame
// processor ignores it); a wait that times out or is interrupted prints nothing. A full ring
// drops the frame and counts it in HFTStorage::dropped.
void receive_datagrams(std::stop_token stop, int socket);

}  // namespace NetFeed
