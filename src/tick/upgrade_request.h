#pragma once

#include <string_view>

// Checks of the two fields of a WebSocket upgrade request that the WebSocket library passes
// through as it finds them. A request that fails either is a bad handshake (doc/signal_text.md).

// Whether key is a Sec-WebSocket-Key: the base64 text of 16 bytes, so 22 characters of the
// base64 alphabet and "==", the last of the 22 carrying no bits beyond the 128.
bool is_websocket_key(std::string_view key);

// Whether host is a Host field: host[:port], host a DNS name (labels of letters, digits and
// inner hyphens, 1 to 63 characters each, 253 in all, one final dot allowed), a dotted IPv4
// address (which that grammar covers) or an IPv6 address in brackets; port 0 to 65535 in at
// most five digits.
bool is_host_header(std::string_view host);
