#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The exchange's host names, the system's only settings, and the time limits of its
// connections. Each host is read from its variable at every connection, so a process (or a
// test) points the clients at another exchange by setting it before it subscribes.
namespace ExchangeSettings {

struct HostPort {
    std::string host;  // sent as the TLS server name and the Host header, and verified
    std::string port;
};

// QUORCORE_BINANCE_REST_HOST ("host" or "host:port"), else api.binance.com, port 443.
HostPort binance_rest_host();
// QUORCORE_BINANCE_STREAM_HOST ("host" or "host:port"), else stream.binance.com, port 9443.
HostPort binance_stream_host();

// "host" or "host:port" as a HostPort with default_port when none is given. A host is letters,
// digits, '.', '-' and '_'; a port is 1 to 65535. Anything else throws std::runtime_error
// naming what (the variable's name) was malformed.
HostPort parse_host_port(const std::string& text, const std::string& default_port, const std::string& what);

// Every network wait is bounded, and so is every answer's size: a dead, slow or endless peer
// ends a connection as a closed one does. The values are in doc/exchange_sync.md.
struct ConnectionLimits {
    std::chrono::milliseconds connect{10000};    // name lookup and TCP connect together
    std::chrono::milliseconds handshake{10000};  // TLS, and the WebSocket upgrade
    std::chrono::milliseconds response{30000};   // one whole HTTP answer, from the request on
    // A stream silent this long is dead; a ping goes out after half of it.
    std::chrono::milliseconds stream_idle{20000};
    // One whole WebSocket message, from its first bytes on: a peer that trickles a message
    // without end is dead too, though it is never silent.
    std::chrono::milliseconds message{20000};
    std::size_t body_max = 8u << 20;      // one HTTP answer's body
    std::size_t message_max = 16u << 20;  // one WebSocket message
    // Depth messages held while the snapshot loads, all together.
    std::size_t buffered_max = 16u << 20;
    // How often a blocking wait looks at its stop check.
    std::chrono::milliseconds poll{50};
};

}  // namespace ExchangeSettings
