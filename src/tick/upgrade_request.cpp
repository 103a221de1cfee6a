/*
 * Checks handshake fields by hand. A host in brackets goes to inet_pton as IPv6. Any other host is
 * split at its first colon into a DNS name, checked label by label, and a decimal port.
 */
#include "tick/upgrade_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace {

// The value of a base64 digit, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_dns_name(std::string_view name) {
    // One trailing dot is dropped before the length check, so "a.b." is checked as the
    // three-character name "a.b".
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t begin = 0;
    while (true) {
        // find gives npos for the last label; min turns it into size(), so substr takes the rest
        // and the loop ends at the return below.
        const std::size_t end = std::min(name.find('.', begin), name.size());
        const std::string_view label = name.substr(begin, end - begin);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_letter_or_digit(c) && c != '-') return false;
        if (end == name.size()) return true;
        begin = end + 1;
    }
}

bool is_ipv6(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
    const std::string copy(text);  // inet_pton reads up to a terminator
    in6_addr address;
    return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool is_port(std::string_view port) {
    // Five digits at most keep value under 100000, so the unsigned sum cannot overflow; "65536"
    // passes this check and fails the final compare.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (base64_value(key[i]) < 0) return false;
    // 22 digits carry 132 bits; the last digit's low four must be zero for 16 bytes exactly.
    return (base64_value(key[21]) & 0x0f) == 0;
}

bool is_host_header(std::string_view host) {
    std::string_view name = host;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        // close - 1 is the length between the brackets, so "[]" gives an empty text, which is_ipv6
        // refuses.
        if (close == std::string_view::npos || !is_ipv6(host.substr(1, close - 1))) return false;
        rest = host.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    // The first colon splits name from port, so an unbracketed IPv6 address fails: the text after
    // its first colon is not a port.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        if (!is_port(host.substr(colon + 1))) return false;
    }
    return is_dns_name(name);
}
