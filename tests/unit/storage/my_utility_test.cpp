/*
 * Tests the file and text helpers against real files made in a TempDirTest fixture, always through
 * relative paths. Each test writes files with the support helpers, calls one helper, and compares
 * its return value or the exact text of the exception it throws. errorOf turns a throwing call
 * into that text, so messages and prefixes can be checked directly. FileSizeLimit caps how far a
 * file may grow while it is in scope, which lets a write fail part-way. The database checks use
 * the fixed paths ./db/current_db.meta and db/<name>.tolmek.db.
 */
#include "storage/my_utility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs f and returns the what() text of any std::exception it throws, or "(no error)" if it
// returns normally; other exception types pass through to the test.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class FileHelpers : public TempDirTest {};

TEST_F(FileHelpers, ExistenceIgnoresLineBreaksAndCountsFolders) {
    writeFile("f", "x");
    fs::create_directory("d");
    EXPECT_TRUE(MyUtility::checkIfFileExist("f"));
    EXPECT_TRUE(MyUtility::checkIfFileExist("f\n"));
    EXPECT_TRUE(MyUtility::checkIfFileExist("f\r\n"));
    EXPECT_TRUE(MyUtility::checkIfFileExist("\nf"));
    EXPECT_TRUE(MyUtility::checkIfFileExist("d"));
    EXPECT_FALSE(MyUtility::checkIfFileExist("g"));
    EXPECT_FALSE(MyUtility::checkIfFileExist("f/below"));  // not a folder: an error, answered false
    EXPECT_TRUE(fileExists("d"));
    EXPECT_FALSE(fileExists("g"));
}

// A query that fails for another reason than a missing entry throws what the library's throws.
TEST_F(FileHelpers, AFailedExistenceQueryThrowsTheLibrarysError) {
    // A link to itself makes resolving "loop/x" fail with a loop error rather than a missing
    // entry, so fs::exists throws instead of answering false.
    fs::create_symlink("loop", "loop");
    std::string ours, library;
    try {
        fileExists("loop/x");
    } catch (const fs::filesystem_error& e) {
        ours = e.what();
    }
    try {
        (void)fs::exists("loop/x");
    } catch (const fs::filesystem_error& e) {
        library = e.what();
    }
    EXPECT_FALSE(ours.empty());
    // Equal texts show that fileExists passes the library's filesystem_error on unchanged, while
    // checkIfFileExist below answers false instead of throwing.
    EXPECT_EQ(ours, library);
    EXPECT_FALSE(MyUtility::checkIfFileExist("loop/x"));
}

TEST_F(FileHelpers, ReadWholeFiles) {
    writeFile("empty", "");
    writeFile("some", std::string("a\0b\n", 4));
    // The first member tells whether the read worked and the second holds the bytes; the embedded
    // NUL must survive.
    EXPECT_EQ(MyUtility::readAFile("missing"), (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(MyUtility::readAFile("empty"), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(MyUtility::readAFile("some"), (std::pair<bool, std::string>{true, std::string("a\0b\n", 4)}));
}

TEST_F(FileHelpers, CreateAndOverwriteMakeFoldersAndDifferInTheLineFeed) {
    MyUtility::createFile("a/b/created", "abc");
    MyUtility::overwriteFile("c/overwritten", "abc");
    EXPECT_EQ(readFile("a/b/created"), "abc");
    // overwriteFile adds a line feed after the text, while createFile writes the text exactly.
    EXPECT_EQ(readFile("c/overwritten"), "abc\n");
    MyUtility::createFile("a/b/created", "");
    EXPECT_EQ(readFile("a/b/created"), "");

    writeFile("plain", "x");
    // "plain" is a regular file, so no folder can be made below it; rfind at position 0 checks
    // only the message's prefix.
    EXPECT_EQ(errorOf([] { MyUtility::createFile("plain/x/y", "1"); }).rfind("Error creating directory: ", 0), 0u);
    EXPECT_EQ(errorOf([] { MyUtility::createFile("plain/y", "1"); }),
              "Error: Could not create or open file 'plain/y' for writing");
    EXPECT_EQ(errorOf([] { MyUtility::overwriteFile("plain/y", "1"); }), "Failed to open file for writing: plain/y");
}

// A read or a write that fails part-way is a failure, never a shorter file taken for the whole.
TEST_F(FileHelpers, ReadsAndWritesThatFailPartWayAreFailures) {
    fs::create_directory("folder");
    // A folder opens as no readable file, giving the same answer as a missing one.
    EXPECT_EQ(MyUtility::readAFile("folder"), (std::pair<bool, std::string>{false, ""}));
    {
        const FileSizeLimit limit(100);
        EXPECT_EQ(errorOf([] { MyUtility::createFile("created", std::string(1000, 'x')); }),
                  "Error: Could not write file 'created'");
        EXPECT_EQ(errorOf([] { MyUtility::overwriteFile("overwritten", std::string(100, 'x')); }),
                  "Failed to write file: overwritten");
    }
    EXPECT_EQ(readFile("created").size(), 100u);  // what the file took stays; the caller was told
}

TEST_F(FileHelpers, ChangeCurrentDbWritesExactBytesAndNeedsTheFolder) {
    EXPECT_EQ(errorOf([] { MyUtility::changeCurrentDb("shop"); }),
              "Error: Could not open file ./db/current_db.meta");
    // The failed write must not create the db folder on its own.
    EXPECT_FALSE(fs::exists("db"));

    fs::create_directory("db");
    MyUtility::changeCurrentDb("shop");
    EXPECT_EQ(readFile("db/current_db.meta"), "{\"current_db\":\"shop\"}");
    MyUtility::changeCurrentDb("");
    EXPECT_EQ(readFile("db/current_db.meta"), "{\"current_db\":\"\"}");
    // One entry means the write leaves no temporary or backup file beside the meta file.
    EXPECT_EQ(std::distance(fs::directory_iterator("db"), fs::directory_iterator()), 1);
}

TEST(NameText, BaseNameAndLowerCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dir/my.sma.cpp", "my"}, {"/a/b/x.tar.gz", "x"}, {"plain", "plain"}, {".cfg.txt", ".cfg"},
        {"dir/", ""},             {"..", ".."},           {".a", ".a"},       {"a.", "a"},
    };
    // A name keeps everything up to the first dot after a leading one: "my.sma.cpp" gives "my" and
    // ".cfg.txt" gives ".cfg". ".." and ".a" stay whole, and a trailing slash gives an empty name.
    for (const auto& [path, base] : cases) EXPECT_EQ(MyUtility::extractBaseName(path), base) << path;
    // Only ASCII letters change; the byte 0xC4 is left as it is.
    EXPECT_EQ(MyUtility::to_lower("MiXeD_09\xC4"), "mixed_09\xC4");
}

TEST_F(FileHelpers, CurrentDatabaseReadAsText) {
    struct Case {
        std::string content;
        std::string result;  // or the error text
    };
    // Only the first line is read. A key on a later line is not found and text after it is
    // ignored. An unquoted value or a missing colon is an invalid format.
    const std::vector<Case> cases = {
        {"{\"current_db\":\"\"}", ""},
        {"{\"current_db\":\"shop\"}\n", "shop"},
        {"{\"current_db\": \"my shop\"}", "my shop"},
        {"{\"current_db\":\"test\"}\nmore", "test"},
        {"\n{\"current_db\":\"x\"}", "Key 'current_db' not found"},
        {"", "Key 'current_db' not found"},
        {"{\"current_db\": 5}", "Invalid format in meta file"},
        {"{\"current_db\" \"x\"}", "Invalid format in meta file"},
    };
    for (const Case& c : cases) {
        writeFile("meta", c.content);
        std::string path = "meta";
        std::string got;
        try {
            got = getCurrentDatabase(path);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.content;
    }
    std::string missing = "missing";
    EXPECT_EQ(errorOf([&] { getCurrentDatabase(missing); }), "Unable to open meta file");
}

TEST_F(FileHelpers, CatalogExistence) {
    EXPECT_FALSE(checkDBexist("shop"));
    // createFile also makes the db folder, so this file alone makes the catalog count as existing.
    MyUtility::createFile("db/shop.tolmek.db", "{}");
    EXPECT_TRUE(checkDBexist("shop"));
}

}  // namespace
