/*
 * Checks where the Binance REST and stream hosts come from: defaults when the two environment
 * variables are unset, and overrides read as a host with an optional port. It also checks that
 * parse_host_port refuses malformed text with a message naming the variable.
 */
#include "exchange/exchange_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "support/refusal.h"

namespace {

using ExchangeSettings::parse_host_port;

// The variables are cleared first so the defaults do not depend on the test's environment. The
// stream override has no port, so it keeps the default 9443.
TEST(ExchangeSettings, DefaultsAreThePublicHostsAndVariablesOverrideThem) {
    ::unsetenv("QUORCORE_BINANCE_REST_HOST");
    ::unsetenv("QUORCORE_BINANCE_STREAM_HOST");
    EXPECT_EQ(ExchangeSettings::binance_rest_host().host, "api.binance.com");
    EXPECT_EQ(ExchangeSettings::binance_rest_host().port, "443");
    EXPECT_EQ(ExchangeSettings::binance_stream_host().host, "stream.binance.com");
    EXPECT_EQ(ExchangeSettings::binance_stream_host().port, "9443");
    ::setenv("QUORCORE_BINANCE_REST_HOST", "localhost:8443", 1);
    ::setenv("QUORCORE_BINANCE_STREAM_HOST", "testnet.example", 1);
    EXPECT_EQ(ExchangeSettings::binance_rest_host().host, "localhost");
    EXPECT_EQ(ExchangeSettings::binance_rest_host().port, "8443");
    EXPECT_EQ(ExchangeSettings::binance_stream_host().host, "testnet.example");
    EXPECT_EQ(ExchangeSettings::binance_stream_host().port, "9443");
    ::unsetenv("QUORCORE_BINANCE_REST_HOST");
    ::unsetenv("QUORCORE_BINANCE_STREAM_HOST");
}

TEST(ExchangeSettings, MalformedHostsAreRefusedByName) {
    // Every value must be refused, and whatever the fault, the message must name the variable
    // passed as the third argument.
    for (const char* bad : {"", ":443", "host:", "host:0", "host:65536", "host:12a", "ho st", "host/x:1", "a\r\nb:1",
                            "host:123456"}) {
        const std::string message = refusal([&] { parse_host_port(bad, "443", "QUORCORE_BINANCE_REST_HOST"); });
        EXPECT_NE(message.find("QUORCORE_BINANCE_REST_HOST"), std::string::npos) << "accepted \"" << bad << '"';
    }
    // 65535 is accepted as a port, and '-', '_' and '.' may appear in the host. The default port
    // argument is not used when a port is given.
    EXPECT_EQ(parse_host_port("a-b_c.d:65535", "1", "x").port, "65535");
}

}  // namespace
