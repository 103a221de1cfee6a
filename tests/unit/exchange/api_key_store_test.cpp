/*
 * Checks the API key store from end to end. A SET ... API_KEY statement goes through Lexer, Parser
 * and parse(), which writes keys/<exchange> and updates the global API map, and load_api_keys
 * reads every file under keys back into API. run captures stdout and stderr around one statement
 * and folds any thrown message into the result text, so expectSecret can look for the key in every
 * place it might show. Relative paths such as keys/binance resolve inside the TempDirTest folder,
 * and API is empty at the start and end of each test. Permission refusals run in death-test
 * children that first drop root's file-access override.
 */
#include "exchange/api_key_store.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/refusal.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Obviously fake keys; no captured output may contain one.
const std::string fakeKey64(64, 'K');
// It differs from fakeKey64 so a replaced file shows which write it holds. At 17 characters
// against 64, it also shows that the whole file was replaced: an overwrite in place would leave a
// tail of K characters.
const std::string fakeKey2 = "FAKE-key-two-0000";

// Keeps only the permission bits (mask 0777), so a regular file at 0100600 reads as 0600. A failed
// stat is reported as a test failure with its path and then yields the bits of the zeroed struct,
// which are 0.
unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Keeps everything one statement leaves behind, so a key can be searched for in each place it
// might escape to.
struct Outcome {
    std::string result;  // the result text, or "throws:" and the message that passed on
    std::string out;
    std::string err;
};

// Both streams are captured before lexing, so anything the lexer, parser or executor prints lands
// in the Outcome. Catching every std::exception lets the Get calls below always run, so the
// captures never stay open after a statement throws.
Outcome run(const std::string& text) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        Lexer lexer(text);
        Parser parser(lexer.tokenize());
        o.result = parser.parse();
    } catch (const std::exception& e) {
        o.result = std::string("throws:") + e.what();
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// API is cleared in both SetUp and TearDown, so the global map never carries a key between tests,
// whatever order they run in.
class KeyStore : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        API.clear();
    }
    void TearDown() override {
        API.clear();
        TempDirTest::TearDown();
    }
    // Failure messages print the text that holds the key; these keys are fake.
    static void expectSecret(const Outcome& o, const std::string& key) {
        for (const std::string* text : {&o.result, &o.out, &o.err})
            EXPECT_EQ(text->find(key), std::string::npos) << "the key shows in: " << *text;
    }
};

TEST_F(KeyStore, StatementStoresAndReplacesTheKeyOwnerOnly) {
    const mode_t umaskBefore = ::umask(0);  // the modes must not come from the umask
    Outcome first = run("SET BINANCE API_KEY '" + fakeKey64 + "';");
    EXPECT_EQ(first.result, "{\"suceess\" : true}");
    expectSecret(first, fakeKey64);
    // The file holds the key and one line end; load_api_keys strips the line end again on reading.
    EXPECT_EQ(readFile("keys/binance"), fakeKey64 + "\n");
    EXPECT_EQ(mode("keys"), 0700u);
    EXPECT_EQ(mode("keys/binance"), 0600u);
    EXPECT_EQ(API.at("binance"), fakeKey64);

    // The file is widened to 0644 first, so the check after the second write shows an existing
    // file being narrowed, not only new files starting owner-only.
    ASSERT_EQ(::chmod("keys/binance", 0644), 0);
    // Lower-case keywords and double quotes must give the same result as the first form.
    Outcome second = run("set binance api_key \"" + fakeKey2 + "\";");
    ::umask(umaskBefore);
    EXPECT_EQ(second.result, "{\"suceess\" : true}");
    expectSecret(second, fakeKey2);
    EXPECT_EQ(readFile("keys/binance"), fakeKey2 + "\n") << "the whole file is replaced";
    EXPECT_EQ(mode("keys/binance"), 0600u) << "an existing file is narrowed";
    EXPECT_EQ(API.at("binance"), fakeKey2);
    // Only one entry: replacing binance must not add a second.
    EXPECT_EQ(API.size(), 1u);
}

TEST_F(KeyStore, EmptyKeyIsAFileOfOneLineEnd) {
    // An empty quoted key is accepted rather than refused as a parse error.
    EXPECT_EQ(run("set binance api_key '';").result, "{\"suceess\" : true}");
    EXPECT_EQ(readFile("keys/binance"), "\n");
    EXPECT_EQ(API.at("binance"), "");
}

// With keys as a regular file, the folder cannot be made. The message names the path but not the
// key, and API keeps "old", so the map changes only after a write succeeds.
TEST_F(KeyStore, KeysAsARegularFileFailsAndChangesNothing) {
    writeFile("keys", "not a folder");
    API["binance"] = "old";
    const Outcome o = run("set binance api_key '" + fakeKey2 + "';");
    EXPECT_EQ(o.result,
              "throws:some error occurred while opening the file: ./keys/binance (Failed to open file for writing: "
              "./keys/binance)");
    expectSecret(o, fakeKey2);
    EXPECT_EQ(API.at("binance"), "old");
    EXPECT_EQ(readFile("keys"), "not a folder");
}

// Root passes every permission check; the death-test child drops that power so that the
// refusals below are real whoever runs the tests.
void withoutFileAccessOverride() {
    // Version 3 capability sets span two 32-bit words, so data has two entries and capability c
    // sits in word c / 32 at bit c % 32. CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2) both
    // land in word 0.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // If capget fails, the child keeps its capabilities and goes on. Only the effective set is
    // cleared, and that is the set the kernel's permission checks consult.
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ::syscall(SYS_capset, &header, data);
}

// Inside ro at 0500 the keys folder cannot be created. update_api_keys must throw and leave API
// empty, and load_api_keys must print its own folder error. The expected stderr is a regex, hence
// the escaped dots and brackets.
TEST_F(KeyStore, RefusedFolderAndUnreadableFile) {
    fs::create_directory("ro");
    ASSERT_EQ(::chmod("ro", 0500), 0);
    EXPECT_EXIT(
        {
            withoutFileAccessOverride();
            fs::current_path("ro");
            try {
                ExchangeHelper::update_api_keys("binance", fakeKey2);
            } catch (const std::exception& e) {
                std::cerr << e.what() << " API size " << API.size() << '\n';
            }
            try {
                ExchangeHelper::load_api_keys();
            } catch (const std::exception& e) {
                std::cerr << e.what() << '\n';
            }
            std::_Exit(0);  // no static destructors: the pool's workers were not forked
        },
        testing::ExitedWithCode(0),
        "some error occurred while opening the file: \\./keys/binance \\(Error creating directory: Permission "
        "denied\\) API size 0\nFailed to create folder: Permission denied\n");

    // Only the death-test child entered ro, so this keys folder is made in the temporary folder.
    // keys/locked has mode 0, so only a process without the override fails to open it.
    fs::create_directory("keys");
    writeFile("keys/binance", "FAKE\n");
    writeFile("keys/locked", "FAKE-locked\n");
    ASSERT_EQ(::chmod("keys/locked", 0), 0);
    // The loader reports the unreadable file and carries on. The anchored regex requires that one
    // line, then size 1 and contains("binance") printed as 1.
    EXPECT_EXIT(
        {
            withoutFileAccessOverride();
            ExchangeHelper::load_api_keys();
            std::cerr << "loaded " << API.size() << " " << API.contains("binance") << '\n';
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^Failed to open: \"\\./keys/locked\"\nloaded 1 1\n$");
}

// A file-size limit cuts the write short; the statement must fail, not answer success over a
// cut key, and the key stored before stays whole.
TEST_F(KeyStore, ShortWriteFailsAndKeepsTheKeyBefore) {
    fs::create_directory("keys");
    writeFile("keys/binance", "FAKE\n");
    // The limit of 10 holds only for the lambda's scope. fakeKey64 and its line end come to 65
    // bytes, which cannot fit under it.
    const std::string thrown = refusal([] {
        FileSizeLimit limit(10);
        ExchangeHelper::update_api_keys("binance", fakeKey64);
    });
    EXPECT_EQ(thrown,
              "some error occurred while opening the file: ./keys/binance (Failed to write file: ./keys/binance)");
    EXPECT_EQ(readFile("keys/binance"), "FAKE\n");
    // Counting entries instead of naming files catches a leftover temporary under any name.
    EXPECT_EQ(std::distance(fs::directory_iterator("keys"), fs::directory_iterator()), 1) << "no temporary left";
    EXPECT_TRUE(API.empty());
}

// Each malformed statement must fail in the parser with a message that leaves the key out. An
// unquoted key counts as no key at all.
TEST_F(KeyStore, ParseErrorsPassOnWithoutTheKey) {
    struct Case {
        std::string text;
        std::string thrown;
    };
    const std::vector<Case> cases = {
        {"set binance api_key '" + fakeKey2 + "'", "Parse error: expect token type semi colon"},
        {"set binance api_key '" + fakeKey2 + "' select", "Parse error: expect token type semi colon"},
        {"set binance api_key " + fakeKey2 + ";", "Parse error: expect api key \n"},
        {"set binance api_key;", "Parse error: expect api key \n"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.text);
        EXPECT_EQ(o.result, "throws:" + c.thrown) << c.text;
        expectSecret(o, fakeKey2);
    }
    // Since no keys folder exists, each failure came before anything touched the disk.
    EXPECT_FALSE(fs::exists("keys")) << "no executor ran";
    EXPECT_TRUE(API.empty());
}

// The first call, on an empty temporary folder, creates keys at 0700 and loads nothing. The second
// call shows which entries count as keys.
TEST_F(KeyStore, LoaderReadsEveryKeyFile) {
    ExchangeHelper::load_api_keys();
    EXPECT_EQ(mode("keys"), 0700u) << "a missing folder is created owner-only";
    EXPECT_TRUE(API.empty());

    // The file name becomes the exchange name, and all whitespace is dropped, the inner tab
    // included: " FAKE\tone \n" loads as FAKEone.
    writeFile("keys/binance", " FAKE\tone \n");
    writeFile("elsewhere", "FAKE-linked\n");
    // The relative target ../elsewhere resolves from inside keys, so it reaches the file elsewhere
    // in the temporary folder.
    fs::create_symlink("../elsewhere", "keys/linked");
    fs::create_directory("keys/folder");
    fs::create_symlink("missing", "keys/dangling");
    ExchangeHelper::load_api_keys();
    EXPECT_EQ(API.at("binance"), "FAKEone") << "spaces, tabs and line ends go";
    EXPECT_EQ(API.at("linked"), "FAKE-linked") << "a link counts by its target";
    EXPECT_EQ(API.size(), 2u) << "folders and dangling links are passed over";
}

// A regular file named keys makes the folder listing itself fail. That std::filesystem error
// propagates instead of being printed and skipped like a single unreadable key file.
TEST_F(KeyStore, LoaderOnAKeysFileRaisesTheListingError) {
    writeFile("keys", "x");
    EXPECT_THROW(ExchangeHelper::load_api_keys(), fs::filesystem_error);
}

}  // namespace
