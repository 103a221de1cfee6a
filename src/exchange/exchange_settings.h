#pragma once

#include <chrono>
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

// Every network wait is bounded: a dead peer ends a connection as a closed one does.
struct ConnectionLimits {
    std::chrono::milliseconds connect{10000};    // resolve and TCP connect
    std::chrono::milliseconds handshake{10000};  // TLS, and the WebSocket upgrade
    std::chrono::milliseconds response{30000};   // one whole HTTP answer, from the request on
    // A stream silent this long is dead; a ping goes out after half of it.
    std::chrono::milliseconds stream_idle{20000};
    // How often a blocking wait looks at its stop check.
    std::chrono::milliseconds poll{50};
};

}  // namespace ExchangeSettings
