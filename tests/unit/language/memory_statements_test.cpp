// MEMORY and MEMORY GET through the dispatcher: the texts, the order of the checks, and that a
// statement that fails stores nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "storage/memory_store.h"

namespace {

// Parser::parse returns the result text for success and failure alike, so every row compares plain
// strings.
std::string run(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    return parser.parse();
}

// Wraps a message in the dispatcher's error object text, so rows list only the message.
std::string error(const std::string& message) { return errorObjectText(message); }

class MemoryStatements : public ::testing::Test {
protected:
    // Clears the store and the expiry heap, each under its own lock, so every test starts with no
    // keys and no pending expiries; the heap lock is taken before the store lock.
    void SetUp() override {
        std::lock_guard heapLock(expiryMutex);
        std::unique_lock storeLock(memoryMutex);
        memoryStore.clear();
        expiryHeap = {};
    }
};

struct Case {
    const char* why;
    std::string text;
    std::string result;
};

TEST_F(MemoryStatements, SetErrorsInCheckOrder) {
    const std::string unexpected = "Unexpected token in MEMORY statement: ";
    // Rows follow the parser's order: errors found while reading clauses come before the missing
    // KEY and VALUE checks, and KEY is checked before VALUE; a TTL beyond int fails with the
    // std::stoi message even though KEY and VALUES were read.
    const std::vector<Case> cases = {
        {"the word value is not the VALUES clause", "memory key = k value = v;", error(unexpected + "IDENTIFIER")},
        {"no closing semicolon", "memory key = k values = v", error(unexpected + "END_OF_FILE")},
        {"a stray token", "memory key = k, values = v;", error(unexpected + "COMMA")},
        {"key checked before value", "memory;", error("MEMORY command missing KEY")},
        {"no key", "memory values = v;", error("MEMORY command missing KEY")},
        {"an empty string is no key", "memory key = '' values = v;", error("MEMORY command missing KEY")},
        {"no value", "memory key = k;", error("MEMORY command missing VALUE")},
        {"KEY without =", "memory key k;", error("Parse error: Expected '=' after KEY")},
        {"VALUES without =", "memory key = k values v;", error("Parse error: Expected '=' after VALUE")},
        {"TTL without =", "memory ttl 5;", error("Parse error: Expected '=' after TTL")},
        {"key of another kind", "memory key = ;", error("Expected identifier or string after KEY=")},
        {"value of another kind, before the missing-key check", "memory values = (;",
         error("Expected identifier or string after VALUE=")},
        {"TTL not a number", "memory ttl = soon;", error("Parse error: Expected number after TTL=")},
        {"negative TTL: the minus is a token of its own", "memory ttl = -1;",
         error("Parse error: Expected number after TTL=")},
        {"TTL beyond an int", "memory key = k values = v ttl = 99999999999;", error("stoi")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.text), c.result) << c.why;
        // The store is read under a shared lock after every row, showing each failure, the stoi
        // one included, left it empty.
        std::shared_lock lock(memoryMutex);
        EXPECT_TRUE(memoryStore.empty()) << c.why << ": a failed statement stores nothing";
    }
}

TEST_F(MemoryStatements, GetErrors) {
    // MEMORY GET needs KEY right after GET, an '=' and a closing semicolon; a key never set gives
    // "key not found".
    const std::vector<Case> cases = {
        {"no KEY", "memory get k = x;", error("Parse error: Expected KEY after MEMORY GET")},
        {"KEY without =", "memory get key x;", error("Parse error: Expected '=' after KEY")},
        {"key of another kind", "memory get key = ;", error("Expected identifier/string/number after KEY=")},
        {"no closing semicolon", "memory get key = x", error("Parse error: Expected ';'")},
        {"never set", "memory get key = x;", error("key not found")},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.text), c.result) << c.why;
}

TEST_F(MemoryStatements, SetThenGet) {
    const std::string ok = successObjectText();
    // Rows run in sequence against one store, so each GET depends on the SETs above it: the later
    // KEY replaces the earlier, an unquoted value arrives lower-cased, TTL 0 expires at once, and
    // a later SET without TTL brings the key back for good.
    const std::vector<Case> cases = {
        {"clauses in any order", "memory ttl = 100 values = 'Hello World' key = k;", ok},
        {"", "memory get key = k;", "Hello World"},
        {"the last KEY counts", "memory key = a key = b values = v;", ok},
        {"", "memory get key = b;", "v"},
        {"", "memory get key = a;", error("key not found")},
        {"string keys keep their case, numbers are words", "MEMORY KEY = 'Mixed' VALUES = 42;", ok},
        {"", "memory get key = 'Mixed';", "42"},
        {"", "memory get key = mixed;", error("key not found")},
        {"", "memory key = 7 values = Seven;", ok},
        {"identifiers arrive in lower case", "memory get key = 7;", "seven"},
        {"TTL 0 is expired at once", "memory key = gone values = v ttl = 0;", ok},
        {"", "memory get key = gone;", error("key not found")},
        {"a set without TTL makes a key permanent", "memory key = gone values = back;", ok},
        {"", "memory get key = gone;", "back"},
    };
    // Both why and text are streamed because many rows have an empty why.
    for (const Case& c : cases) EXPECT_EQ(run(c.text), c.result) << c.why << " " << c.text;
}

}  // namespace
