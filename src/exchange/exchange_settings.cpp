/*
 * Reads the exchange's REST and stream hosts from environment variables, with fixed defaults, and
 * checks "host" or "host:port" text; each getter goes through from_variable, which parses only a
 * set, non-empty value.
 */
#include "exchange/exchange_settings.h"

#include <cstdlib>
#include <stdexcept>

namespace ExchangeSettings {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

HostPort from_variable(const char* name, const char* host, const char* port) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, and the defaults are returned without parsing.
    if (value == nullptr || *value == '\0') return {host, port};
    return parse_host_port(value, port, name);
}

}  // namespace

HostPort parse_host_port(const std::string& text, const std::string& default_port, const std::string& what) {
    // With no colon, substr(0, npos) keeps the whole text as host; "localhost:8080" splits into
    // "localhost" and "8080".
    const auto colon = text.rfind(':');
    HostPort out{text.substr(0, colon), colon == std::string::npos ? default_port : text.substr(colon + 1)};
    // At most five digits keeps strtol's value small before the 1 to 65535 range check.
    bool ok = !out.host.empty() && !out.port.empty() && out.port.size() <= 5;
    for (char c : out.host) ok = ok && host_char(c);
    for (char c : out.port) ok = ok && c >= '0' && c <= '9';
    if (ok) {
        const long port = std::strtol(out.port.c_str(), nullptr, 10);
        ok = port >= 1 && port <= 65535;
    }
    if (!ok) throw std::runtime_error(what + ": expected a host or host:port, got \"" + text + "\"");
    return out;
}

HostPort binance_rest_host() { return from_variable("QUORCORE_BINANCE_REST_HOST", "api.binance.com", "443"); }

HostPort binance_stream_host() {
    return from_variable("QUORCORE_BINANCE_STREAM_HOST", "stream.binance.com", "9443");
}

}  // namespace ExchangeSettings
