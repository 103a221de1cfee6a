/*
 * Tests the APPLY WEBSOCKET statement end to end: run tokenizes and parses a text, then turns
 * either the result or the thrown message into one string to compare. A successful statement
 * stores its URL in the global webSocketUrlMap under the strategy name. Each test therefore clears
 * that map first and reads it afterwards.
 */
#include "tick/websocket_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "language/lexer.h"
#include "language/parser.h"

namespace {

// "result:" + the result text, or "throws:" + the message that left the dispatcher.
std::string run(const std::string& text) {
    // Any std::exception from parsing becomes a string instead of failing the test, so error
    // messages compare like results.
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    try {
        return "result:" + parser.parse();
    } catch (const std::exception& e) {
        return std::string("throws:") + e.what();
    }
}

TEST(ApplyWebSocket, RecordsTheUrlPerStrategyNameAsWritten) {
    WebSocketHandler::webSocketUrlMap.clear();
    // The keywords match in either case, while the strategy name and the URL keep theirs.
    EXPECT_EQ(run("apply websocket on strategy 'Basic' url 'ws://Host:1/X'"), "result:{\"suceess\" : true}");
    EXPECT_EQ(run("APPLY WEBSOCKET ON STRATEGY \"again\" URL \"u1\"; SELECT nothing"), "result:{\"suceess\" : true}")
        << "what follows the URL is not looked at";
    EXPECT_EQ(run("APPLY WEBSOCKET ON STRATEGY 'again' URL 'u2'"), "result:{\"suceess\" : true}");
    EXPECT_EQ(WebSocketHandler::webSocketUrlMap,
              (std::unordered_map<std::string, std::string>{{"Basic", "ws://Host:1/X"}, {"again", "u2"}}))
        << "case kept; a later URL replaces the earlier one";
}

TEST(ApplyWebSocket, EachMissingPartFailsWithItsTextAndPassesOn) {
    WebSocketHandler::webSocketUrlMap.clear();
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"APPLY", "expect token webscoket"},
        {"APPLY WEBSOCKET STRATEGY 'b' URL 'u'", "expect token type on"},
        {"APPLY WEBSOCKET ON 'b' URL 'u'", "expect token type strategy "},
        {"APPLY WEBSOCKET ON STRATEGY basic URL 'u'", "expect token type string "},
        {"APPLY WEBSOCKET ON STRATEGY 'b' 'u'", "expect token type url"},
        {"APPLY WEBSOCKET ON STRATEGY 'b' URL u", "expect the websocket url to be string"},
        {"APPLY WEBSOCKET ON STRATEGY 'b' URL", "expect the websocket url to be string"},
    };
    // The cases cover a keyword missing at each position, an unquoted strategy name, and a URL
    // that is unquoted or absent, the last two sharing one message.
    for (const Case& c : cases)
        EXPECT_EQ(run(c.text), std::string("throws:Parse error: ") + c.message) << c.text;
    EXPECT_TRUE(WebSocketHandler::webSocketUrlMap.empty()) << "a failed parse records nothing";
}

}  // namespace
