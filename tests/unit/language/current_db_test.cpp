/*
 * Tests Parser::ensureCurrentDbFile. When the meta file is missing, it creates the db folder and
 * writes a file naming "test". When the file is present, it reads it as JSON: a string current_db
 * member sets both the parser's currentDb and the shared currentDatabase. Any other shape leaves
 * the shared name unchanged. JSON that does not parse writes a detail line to stderr and fails the
 * statement with a fixed message. Reads may be answered from memory, but only while the file is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"
#include "storage/my_utility.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string metaPath = "db/current_db.meta";

class CurrentDbCheck : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Starting from "earlier" lets each test see whether the check left the shared name alone.
        // TearDown resets it because it outlives the test.
        currentDatabase = "earlier";
    }
    void TearDown() override {
        currentDatabase = "";
        TempDirTest::TearDown();
    }

    // Runs the check as execute does; returns the error text, or "" when it passed.
    std::string check(const std::string& path = metaPath) {
        // The "select 1" parser only serves to call the check. stderr is captured around the call
        // for the JSON error line, and currentDb is copied out before the parser goes away.
        Lexer lexer("select 1");
        Parser parser(lexer.tokenize());
        testing::internal::CaptureStderr();
        std::string error;
        try {
            parser.ensureCurrentDbFile(path);
        } catch (const std::exception& e) {
            error = e.what();
        }
        stderrText = testing::internal::GetCapturedStderr();
        parserDb = parser.currentDb;
        return error;
    }

    std::string parserDb;
    std::string stderrText;
};

TEST_F(CurrentDbCheck, FreshDirectoryGetsTheFileNamingTest) {
    EXPECT_EQ(check(), "");
    EXPECT_EQ(readFile(metaPath), "{\"current_db\":\"test\"}\n");
    EXPECT_EQ(readFile(metaPath).size(), 22u);
    EXPECT_EQ(parserDb, "test");
    EXPECT_EQ(currentDatabase, "test");
    EXPECT_TRUE(fs::is_directory("db"));
    // One entry means the meta file alone: no temporary file is left, and no database file is
    // made.
    EXPECT_EQ(std::distance(fs::directory_iterator("db"), fs::directory_iterator()), 1);  // no temporary left
    EXPECT_FALSE(fs::exists("db/test.tolmek.db"));
}

TEST_F(CurrentDbCheck, PresentFileIsReadAsJson) {
    struct Case {
        const char* why;
        std::string content;
        std::string parserDb;
        std::string currentDatabase;
    };
    // Text after the first JSON value is ignored. A non-object, a number, null or a missing member
    // raises no error: the parser's name stays empty and the shared one stays "earlier".
    const std::vector<Case> cases = {
        {"named database", "{\"current_db\":\"shop\"}", "shop", "shop"},
        {"none selected, as the loader writes it", "{\"current_db\":\"\"}", "", ""},
        {"later text ignored", "{\"current_db\":\"shop\"}\n garbage {", "shop", "shop"},
        {"not an object", "[\"shop\"]", "", "earlier"},
        {"number member", "{\"current_db\":5}", "", "earlier"},
        {"null member", "{\"current_db\":null}", "", "earlier"},
        {"no member", "{\"other\":\"shop\"}", "", "earlier"},
    };
    fs::create_directory("db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        currentDatabase = "earlier";
        std::ofstream(metaPath, std::ios::binary) << c.content;
        EXPECT_EQ(check(), "");
        EXPECT_EQ(parserDb, c.parserDb);
        EXPECT_EQ(currentDatabase, c.currentDatabase);
        EXPECT_EQ(readFile(metaPath), c.content);  // the check never rewrites a present file
    }
}

// A read is answered again from memory only while the file is the very one it came from,
// unchanged: each change from outside after a read must show at the next statement, also an
// edit in place that keeps the size.
TEST_F(CurrentDbCheck, ChangesFromOutsideShowAtTheNextStatement) {
    struct Case {
        const char* why;
        void (*change)();
        std::string error;
        std::string currentDatabase;
    };
    // The same-size edit shows that a remembered read cannot rest on size alone. Removal recreates
    // the file naming "test". After a JSON failure or a null member, the shared name keeps "shop".
    const Case cases[] = {
        {"edited in place, same size", [] { writeFile(metaPath, "{\"current_db\":\"shap\"}"); }, "", "shap"},
        {"renamed over", [] {
             writeFile("db/new.meta", "{\"current_db\":\"depot\"}");
             fs::rename("db/new.meta", metaPath);
         }, "", "depot"},
        {"removed", [] { fs::remove(metaPath); }, "", "test"},
        {"no longer JSON", [] { writeFile(metaPath, "{\"current_db\":\"sho"); },
         "Failed to parse current_db.meta JSON.", "shop"},
        {"no longer naming one", [] { writeFile(metaPath, "{\"current_db\":null}"); }, "", "shop"},
    };
    fs::create_directory("db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeFile(metaPath, "{\"current_db\":\"shop\"}");
        // Past the clock's present tick, so that the reads below may be remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Two checks in a row leave the second free to be answered from memory before the change
        // is made.
        for (int statement = 0; statement < 2; ++statement) {
            EXPECT_EQ(check(), "");
            EXPECT_EQ(currentDatabase, "shop");
        }
        c.change();
        EXPECT_EQ(check(), c.error);
        EXPECT_EQ(currentDatabase, c.currentDatabase);
        // The error must come back at the next check too, not just once.
        EXPECT_EQ(check(), c.error) << "and at the one after";
    }
}

TEST_F(CurrentDbCheck, BadJsonFailsTheStatement) {
    // Each bad text gives its own stderr line. 99999999999 overflows int and reports "stoi", and
    // 100000 opening brackets stop at the 256-level nesting limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Error parsing JSON: Unexpected end of JSON\n"},
        {"{\"current_db\":\"sh", "Error parsing JSON: Unterminated string\n"},
        {"{\"current_db\":99999999999}", "Error parsing JSON: stoi\n"},
        {std::string(100000, '['), "Error parsing JSON: JSON nested deeper than 256 levels\n"},
    };
    fs::create_directory("db");
    for (const auto& [content, line] : cases) {
        std::ofstream(metaPath, std::ios::binary) << content;
        EXPECT_EQ(check(), "Failed to parse current_db.meta JSON.");
        EXPECT_EQ(stderrText, line);
        EXPECT_EQ(currentDatabase, "earlier");
        EXPECT_EQ(parserDb, "");
    }
}

TEST_F(CurrentDbCheck, UnwritableFolder) {
    // A plain file named "db" blocks the meta file's creation and is left untouched. A path below
    // it fails while the folder is being made, and carries the system's reason.
    std::ofstream("db") << "not a folder";
    EXPECT_EQ(check(), "Error: Could not create file 'db/current_db.meta'");
    EXPECT_EQ(currentDatabase, "earlier");
    EXPECT_EQ(readFile("db"), "not a folder");
    EXPECT_EQ(check("db/sub/current_db.meta"), "Error creating directory: Not a directory");
}

}  // namespace
