/*
 * Tests two shell helpers. echoTokens prints one "TYPE : text" line per token, the end of input
 * included, with the token after "set binance api_key" replaced by eight stars. carriesApiKey
 * tells whether a command text contains that key-setting word sequence anywhere.
 */
#include "frontdoor/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string echoed(const std::string& text) {
    Lexer lexer(text);
    // Tokens are made before capture starts, so only echoTokens' own output is compared.
    const std::vector<Token*> tokens = lexer.tokenize();
    testing::internal::CaptureStdout();
    echoTokens(tokens);
    return testing::internal::GetCapturedStdout();
}

TEST(TokenEcho, OneLinePerTokenEndOfInputIncluded) {
    EXPECT_EQ(echoed("select * from T where n = 'Ann';"),
              "SELECT : select\nMULTIPLY : *\nFROM : from\nIDENTIFIER : t\nWHERE : where\nIDENTIFIER : n\n"
              "EQUAL : =\nSTRING : Ann\nSEMICOLON : ;\nEND_OF_FILE : \n");
}

// Whatever the kind of the token after api_key (string, identifier or number) and whatever its
// length, it shows as eight stars. A semicolon directly after api_key is shown as usual.
TEST(TokenEcho, TheKeyIsEightStarsWhateverItsLength) {
    const std::string masked = "SET : set\nbinance : binance\napi_key : api_key\nSTRING : ********\nSEMICOLON : ;\n";
    EXPECT_EQ(echoed("SET BINANCE API_KEY 'FAKEKEY1';"), masked + "END_OF_FILE : \n");
    EXPECT_EQ(echoed("set binance api_key \"F\";"), masked + "END_OF_FILE : \n");
    EXPECT_EQ(echoed("set\nbinance\n  api_key '" + std::string(200, 'F') + "';"), masked + "END_OF_FILE : \n");
    // Masking covers every statement in the text, not just the first one.
    EXPECT_EQ(echoed("select 1; set binance api_key 'FAKEKEY2';").find("FAKEKEY2"), std::string::npos)
        << "also in a statement that never runs";
    // An unquoted key is a parse error, and still never shown.
    EXPECT_EQ(echoed("set binance api_key FAKEKEY3;"),
              "SET : set\nbinance : binance\napi_key : api_key\nIDENTIFIER : ********\nSEMICOLON : ;\nEND_OF_FILE : \n");
    EXPECT_EQ(echoed("set binance api_key 12345;").find("12345"), std::string::npos);
    EXPECT_EQ(echoed("set binance api_key;"),
              "SET : set\nbinance : binance\napi_key : api_key\nSEMICOLON : ;\nEND_OF_FILE : \n");
    // Other strings keep their text.
    EXPECT_EQ(echoed("set binance order_book on symbol 1 symbol 'btcusdt'"),
              "SET : set\nbinance : binance\norder_book : order_book\non : on\nSYMBOL : symbol\nNUMBER : 1\n"
              "SYMBOL : symbol\nSTRING : btcusdt\nEND_OF_FILE : \n");
}

TEST(ShellHistory, CommandsThatCarryTheKey) {
    struct Case {
        const char* text;
        bool carries;
    };
    // The words set, binance and api_key must follow in turn, in any case and with any whitespace
    // between them. A comma, a quoted 'api_key' or the single word binance_api_key does not count.
    const std::vector<Case> cases = {
        {"set binance api_key 'FAKE';", true},
        {"SET Binance API_KEY", true},
        {"set\nbinance\t\r\n api_key", true},
        {"select 1; set binance api_key 'x' unterminated", true},
        {"set set binance api_key", true},
        {"set binance", false},
        {"set binance order_book on symbol 1 symbol 'api_key'", false},
        {"set binance, api_key", false},
        {"set binance_api_key", false},
        {"select api_key from t;", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(carriesApiKey(c.text), c.carries) << c.text;
}

}  // namespace
