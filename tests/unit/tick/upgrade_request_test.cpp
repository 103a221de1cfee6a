/*
 * Tests the two header checks of the WebSocket upgrade request against tables of good and bad
 * values, printing each case's reason on failure. is_websocket_key must accept only 24 characters
 * of standard base64 that decode to exactly 16 bytes. is_host_header must accept a host name, an
 * IPv4 address or a bracketed IPv6 address, with an optional decimal port.
 */
#include "tick/upgrade_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UpgradeRequest, KeyIsTheBase64OfSixteenBytes) {
    struct Case {
        std::string key;
        bool good;
        const char* why;
    };
    // Sixteen bytes take 22 base64 digits plus two padding characters; those digits carry 132
    // bits, so the last digit's low four bits must be zero, which the case with bits beyond the 16
    // bytes breaks. Only the standard alphabet with + and / passes, and padding may only come at
    // the end.
    const Case cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true, "the sample nonce"},
        {"AAAAAAAAAAAAAAAAAAAAAA==", true, "sixteen zero bytes"},
        {"/+/+/+/+/+/+/+/+/+/+/w==", true, "both extra digits"},
        {"", false, "empty"},
        {"dGhlIHNhbXBsZSBub25jZQ=", false, "23 characters"},
        {"dGhlIHNhbXBsZSBub25jZQ===", false, "25 characters"},
        {"dGhlIHNhbXBsZSBub25jZQAA", false, "24 characters without padding: 18 bytes"},
        {"dGhlIHNhbXBsZSBub25jZQA=", false, "one padding character: 17 bytes"},
        {"dGhlIHNhbXBsZSBub25jZR==", false, "bits beyond the 16 bytes"},
        {"dGhlIHNhbXBsZSBub25j!Q==", false, "a character outside the alphabet"},
        {"dGhlIHNhbXBsZSBub25j Q==", false, "a space inside"},
        {"dGhlIHNhbXBsZSBub25jZ=Q=", false, "padding inside"},
        {"dGhlIHNhbXBsZSBub25j-_==", false, "the URL alphabet"},
        {std::string("dGhlIHNhbXBsZSBub25j\xff\xfe==", 24), false, "bytes 0xff 0xfe"},
        {std::string("dGhlIHNhbXBsZSBub25j\0Q==", 24), false, "a zero byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(is_websocket_key(c.key), c.good) << c.why;
}

TEST(UpgradeRequest, HostIsAHostNameWithAnOptionalPort) {
    struct Case {
        std::string host;
        bool good;
        const char* why;
    };
    // A label of 63 characters is the longest accepted; one more makes the 64 case fail.
    const std::string label63(63, 'a');
    // Ports run from 0 to 65535 with at most five digits; IPv6 must be bracketed and carry no
    // zone, and brackets may not hold IPv4.
    const Case cases[] = {
        {"127.0.0.1:6969", true, "IPv4 and port"},
        {"localhost", true, "a name alone"},
        {"signals.example-host.com", true, "inner hyphen"},
        {"example.com.", true, "a final dot"},
        {"[::1]", true, "IPv6"},
        {"[2001:db8::7]:6969", true, "IPv6 and port"},
        {"host:0", true, "port 0"},
        {"host:65535", true, "the highest port"},
        {label63 + ".com", true, "a label of 63"},
        {"", false, "empty"},
        {std::string("\xff\xfe", 2), false, "bytes 0xff 0xfe"},
        {std::string("host\xff\xfe.com", 10), false, "bytes 0xff 0xfe inside"},
        {"exa mple.com", false, "a space"},
        {"user@host", false, "user information"},
        {"host/path", false, "a path"},
        {"host_name", false, "an underscore"},
        {"-host.com", false, "a leading hyphen"},
        {"host-.com", false, "a trailing hyphen"},
        {"a..b", false, "an empty label"},
        {".host", false, "a leading dot"},
        {label63 + "a.com", false, "a label of 64"},
        {"host:", false, "an empty port"},
        {"host:65536", false, "a port too high"},
        {"host:000001", false, "six digits"},
        {"host:80a", false, "a port with a letter"},
        {"host:1:2", false, "two ports"},
        {":6969", false, "a port alone"},
        {"[::1", false, "an open bracket"},
        {"[zz::1]", false, "not IPv6"},
        {"[127.0.0.1]", false, "IPv4 in brackets"},
        {"[fe80::1%eth0]", false, "a zone"},
        {"[::1]6969", false, "a port without its colon"},
        {"::1", false, "IPv6 without brackets"},
    };
    for (const Case& c : cases) EXPECT_EQ(is_host_header(c.host), c.good) << c.why << ": " << c.host;
    std::string long_name;
    // Four labels of 63 with their dots make 256 characters, and the added x makes 257, over the
    // 253 limit.
    for (int i = 0; i < 4; ++i) long_name += label63 + ".";
    EXPECT_FALSE(is_host_header(long_name + "x")) << "more than 253 characters";
    // The first 253 characters are three full labels with dots (192) followed by a label of 61,
    // with no final dot.
    EXPECT_TRUE(is_host_header(long_name.substr(0, 253))) << "253 characters";
}

}  // namespace
