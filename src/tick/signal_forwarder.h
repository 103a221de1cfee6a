#pragma once

#include <stop_token>

// Thread 2, the strategy-signal forwarder: busy-polls HFTStorage::webSocketsPacketParser and
// passes the signals that fired on to web_socket_queue for the WebSocket server. A signal
// that did not fire is dropped; a full web_socket_queue drops the signal silently.

namespace NetFeed {

// Thread 2: pins itself to processor id and runs forward_signals.
void run_strategy_parser(std::stop_token stop, int id);

// The forwarding loop, until stop; no lock, no allocation.
void forward_signals(std::stop_token stop);

}  // namespace NetFeed
