#include "tick/enable_batch_writing.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontdoor/dispatcher.h"
// g++ 12 sees the fixture's JSON variants through its inliner here and warns of an
// uninitialised alternative that is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "storage/table_fixture.h"
#pragma GCC diagnostic pop
#include "support/files.h"
#include "support/wait.h"
#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kCatalog = "./db/shop.tolmek.db";
constexpr int kSlot = 72;  // the HFT table "t"; no other test of the binary uses it
const std::string kData = "./db/tables/shop/t.data";

// Database "shop" selected, with HFT table "t" in slot 72 (two columns) and relational "r".
class EnableBatchWritingTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        writeDatabase("shop", {{"t", {{"a", "double", {}, 2}, {"b", "double", {}, 2}}, kSlot}, {"r", {{"id"}}}});
        selectDatabase("shop");
        currentDatabase = "shop";
        resetSlot();
    }
    void TearDown() override {
        resetSlot();
        CatalogTest::TearDown();
    }
    static void resetSlot() {
        {
            std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
            batchWriterFileMap.erase(kSlot);
        }
        HFT::symbolAccessArray[kSlot].ticks = -1;
        HFT::symbolAccessArray[kSlot].tickCounter = 0;
        // As CREATE HFT TABLE leaves it: the slot is t's, without an appender.
        handOver(kData);
    }
    static void handOver(const std::string& dataPath) {
        BatchWriter::handOverSlot(kSlot, std::vector<std::int64_t>{2, 2}, false, dataPath, nullptr,
                                  BatchWriter::StoredAppender::retire);
    }

    // The result text and what the statement wrote to standard output.
    static std::pair<std::string, std::string> enable(const std::string& table, const std::string& ticks) {
        CaptureStdout();
        std::string result = run("ENABLE BATCH WRITING ON TABLE '" + table + "' TICKS " + ticks);
        return {result, GetCapturedStdout()};
    }

    // The catalog entry of table as the file now holds it.
    static JSONParser::JSONObject entry(const std::string& table) {
        JSONParser catalog;
        EXPECT_TRUE(catalog.loadFromFile(kCatalog));
        for (const auto& element : std::get<JSONParser::JSONArray>(std::get<JSONParser::JSONObject>(catalog.data.at(0)).at("tables"))) {
            const auto& object = std::get<JSONParser::JSONObject>(element);
            if (std::get<std::string>(object.at("name")) == table) return object;
        }
        ADD_FAILURE() << "no entry " << table;
        return {};
    }
    static int ticksOf(const std::string& table) { return std::get<int>(entry(table).at("ticks")); }
};

TEST_F(EnableBatchWritingTest, HftTableGetsItsPeriodAppenderAndCatalogTicks) {
    HFT::symbolAccessArray[kSlot].tickCounter = 3;
    EXPECT_EQ(enable("t", "5"),
              std::make_pair(successObjectText(),
                             std::string("the ticks is 5 and tableName is t./db/shop.tolmek.db\n"
                                         "storage symbol and ticks is 72 5\n"
                                         "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 72)\n")));
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 5);
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].tickCounter, 3) << "the counter is not touched";
    IoUringQueue* appender = BatchWriter::findAppender(kSlot);
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->path, "./db/tables/shop/t.data");
    EXPECT_EQ(ticksOf("t"), 5);
    EXPECT_EQ(entry("r").count("ticks"), 0u);

    // Another period: the appender stays, no second one is made.
    EXPECT_EQ(enable("t", "10"),
              std::make_pair(successObjectText(), std::string("the ticks is 10 and tableName is t./db/shop.tolmek.db\n"
                                                              "storage symbol and ticks is 72 10\n")));
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 10);
    EXPECT_EQ(BatchWriter::findAppender(kSlot), appender);
    EXPECT_EQ(ticksOf("t"), 10);

    // The loader brings the period back at the next start.
    HFT::symbolAccessArray[kSlot].ticks = -1;
    globalTableCache.clear();
    initialDatabseLoad();
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 10);
}

TEST_F(EnableBatchWritingTest, PeriodZeroSwitchesWritingOffButStillMakesTheAppender) {
    EXPECT_EQ(enable("t", "0").first, successObjectText());
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 0);
    EXPECT_NE(BatchWriter::findAppender(kSlot), nullptr);
    EXPECT_EQ(ticksOf("t"), 0);
}

TEST_F(EnableBatchWritingTest, RelationalOrUnknownNamesTouchNoSlot) {
    const std::string before = readFile(kCatalog);
    for (const char* name : {"nothing", "T"}) {
        EXPECT_EQ(enable(name, "5"), std::make_pair(successObjectText(), "the ticks is 5 and tableName is " +
                                                                             std::string(name) + kCatalog + "\n"))
            << name;
        EXPECT_EQ(readFile(kCatalog), before) << "written back as it was: " << name;
    }
    EXPECT_EQ(enable("r", "7"), std::make_pair(successObjectText(), "the ticks is 7 and tableName is r" + kCatalog + "\n"));
    EXPECT_EQ(ticksOf("r"), 7);
    EXPECT_EQ(entry("t").count("ticks"), 0u);
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
    EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
}

// What a hand-edited catalog may hold for "symbol": a text or a fraction is read as a number,
// anything that is no slot id is refused before it indexes the slot array.
TEST_F(EnableBatchWritingTest, SymbolKindsInTheCatalog) {
    struct Case {
        std::string symbol;  // JSON text of t's "symbol"
        std::string error;   // "" when accepted as slot 72
    };
    const std::vector<Case> cases = {
        {"\"72\"", ""},
        {"\" 72abc\"", ""},
        {"72.9", ""},
        {"null", "none"},  // no symbol: a relational entry
        {"true", "Invalid type for symbol in JSON"},
        {"[72]", "Invalid type for symbol in JSON"},
        {"{}", "Invalid type for symbol in JSON"},
        {"\"abc\"", "symbol 'abc' of table t is not a number"},
        {"150", "symbol 150 of table t is outside 0 to 99"},
        {"-2", "symbol -2 of table t is outside 0 to 99"},
        {"\"99999999999999999999\"", "symbol 99999999999999999999 of table t is outside 0 to 99"},
        {"\"4294967368\"", "symbol 4294967368 of table t is outside 0 to 99"},  // 72 in its low 32 bits
        {"1e300", "symbol 1e+300 of table t is outside 0 to 99"},
        {"-1e19", "symbol -1e+19 of table t is outside 0 to 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        resetSlot();
        const std::string catalog = "[{\"name\": \"shop\", \"tables\": [{\"name\": \"t\", \"symbol\": " + c.symbol + "}]}]";
        writeFile(kCatalog, catalog);
        const std::string result = enable("t", "4").first;
        if (c.error.empty()) {
            EXPECT_EQ(result, successObjectText());
            EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 4);
            EXPECT_NE(BatchWriter::findAppender(kSlot), nullptr);
        } else if (c.error == "none") {
            EXPECT_EQ(result, successObjectText());
            EXPECT_EQ(ticksOf("t"), 4);
            EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
        } else {
            EXPECT_EQ(result, errorObjectText(c.error));
            EXPECT_EQ(readFile(kCatalog), catalog);
            EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
            EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
        }
    }
}

// Records go only to the file of the table whose layout the slot holds: a table whose slot
// another table took is refused, and an appender of another file gives way to the table's own.
TEST_F(EnableBatchWritingTest, OnlyTheTableHoldingTheSlotGetsItsAppender) {
    const std::string before = readFile(kCatalog);
    handOver("./db/tables/shop/other.data");
    EXPECT_EQ(enable("t", "5"),
              std::make_pair(errorObjectText("table 't' does not hold symbol 72: another table took its slot"),
                             std::string("the ticks is 5 and tableName is t./db/shop.tolmek.db\n")));
    EXPECT_EQ(readFile(kCatalog), before);
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
    EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);

    handOver(kData);
    ASSERT_TRUE(BatchWriter::storeAppender(kSlot, std::make_unique<IoUringQueue>("./db/tables/shop/other.data")));
    EXPECT_EQ(enable("t", "5").second,
              "the ticks is 5 and tableName is t./db/shop.tolmek.db\n"
              "storage symbol and ticks is 72 5\n"
              "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 72)\n");
    IoUringQueue* appender = BatchWriter::findAppender(kSlot);
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->path, kData);
}

// Once the table that took the slot is dropped no table holds it, and the slot keeps the dropped
// table's layout: the table's appender is stored but writes nothing until the slot's next
// hand-over, which keeps it when the slot goes back to the table and retires it otherwise.
TEST_F(EnableBatchWritingTest, ASlotNoTableHoldsKeepsTheAppenderForItsNextHandOver) {
    const auto recordsDue = [](int frames) {
        int written = 0;
        for (int i = 0; i < frames; ++i) written += BatchWriter::writeHFTDataToIndexFile(kSlot);
        return written;
    };
    for (const bool backToTheTable : {true, false}) {
        SCOPED_TRACE(backToTheTable ? "handed back to t" : "handed to another table");
        resetSlot();
        std::filesystem::remove(kData);
        handOver("./db/tables/shop/other.data");
        BatchWriter::retireAppendersOf("./db/tables/shop/other.data");  // its table dropped

        EXPECT_EQ(enable("t", "1"),
                  std::make_pair(successObjectText(),
                                 std::string("the ticks is 1 and tableName is t./db/shop.tolmek.db\n"
                                             "storage symbol and ticks is 72 1\n"
                                             "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 72)\n")));
        EXPECT_EQ(ticksOf("t"), 1);
        EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 1);
        IoUringQueue* appender = BatchWriter::findAppender(kSlot);
        ASSERT_NE(appender, nullptr);
        EXPECT_EQ(appender->path, kData);
        EXPECT_TRUE(std::filesystem::exists(kData));
        EXPECT_EQ(recordsDue(5), 0) << "frames in the dropped table's layout write nothing";
        EXPECT_EQ(std::filesystem::file_size(kData), 0u);
        EXPECT_EQ(enable("t", "1").second.find("[BATCH_WRITER]"), std::string::npos) << "the stored appender stays";
        EXPECT_EQ(BatchWriter::findAppender(kSlot), appender);

        if (backToTheTable) {
            BatchWriter::handOverSlot(kSlot, std::vector<std::int64_t>{2, 2}, false, kData,
                                      std::make_unique<IoUringQueue>(kData), BatchWriter::StoredAppender::keepSameFile);
            EXPECT_EQ(BatchWriter::findAppender(kSlot), appender);
            EXPECT_EQ(recordsDue(3), 3);
            EXPECT_EQ(std::filesystem::file_size(kData), 3u * 16);
        } else {
            handOver("./db/tables/shop/next.data");
            EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
            EXPECT_EQ(recordsDue(3), 0);
            EXPECT_EQ(std::filesystem::file_size(kData), 0u);
        }
    }
}

// ENABLE takes no dbMutex: a hand-over between its check of the slot and the store of its
// appender wins, as if the statement had come first and the hand-over had retired its appender.
TEST_F(EnableBatchWritingTest, AnAppenderIsNotStoredOnceTheSlotChangedHandsSinceTheCheck) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by t" : "held by none");
        resetSlot();
        if (!held) {
            handOver("./db/tables/shop/other.data");
            BatchWriter::retireAppendersOf("./db/tables/shop/other.data");
        }
        const BatchWriter::SlotClaim claim = BatchWriter::claimSlot(kSlot, kData);
        EXPECT_EQ(claim.holder, held ? BatchWriter::SlotClaim::Holder::thisTable : BatchWriter::SlotClaim::Holder::none);
        handOver("./db/tables/shop/next.data");
        EXPECT_FALSE(BatchWriter::storeEnabled(kSlot, claim, std::make_unique<IoUringQueue>(kData)));
        EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
    }
}

// ENABLE takes no dbMutex, so its check of the slot may come while a hand-over waits for the
// packet parser between its steps. It counts from the hand-over's end: the table the slot went
// to records at the ENABLE's period through its own appender; a table that lost the slot is
// refused and leaves the slot neither its appender nor its period.
TEST_F(EnableBatchWritingTest, AnEnableDuringAHandOverCountsFromItsEnd) {
    const std::string other = "./db/tables/shop/other.data";
    struct Case {
        const char* why;
        std::string handedTo;
        bool load;  // a load's hand-over, with the table's appender; otherwise a create's, without
    };
    const std::vector<Case> cases = {
        {"a load hands the slot to t", kData, true},
        {"a create hands the slot to t", kData, false},
        {"a create hands the slot to another table", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        resetSlot();
        handOver(other);
        const auto sizeBefore = std::filesystem::file_size(kData);

        std::atomic<bool> present{false}, acknowledge{false}, stop{false};
        std::thread parser([&] {
            BatchWriter::ParserPresence presence;
            present = true;
            while (!stop) {
                if (acknowledge) BatchWriter::betweenFrames();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(waitFor([&] { return present.load(); }));
        std::thread handing([&] {
            BatchWriter::handOverSlot(kSlot, std::vector<std::int64_t>{2, 2}, false, c.handedTo,
                                      c.load ? std::make_unique<IoUringQueue>(c.handedTo) : nullptr,
                                      c.load ? BatchWriter::StoredAppender::keepSameFile
                                             : BatchWriter::StoredAppender::retire);
        });
        // The hand-over waits for the parser to be between frames.
        const bool waiting = waitFor([] {
            return BatchWriter::graceRequested.load() != BatchWriter::graceAcknowledged.load();
        });
        CaptureStdout();
        std::string result;
        std::thread enabling([&] { result = run("ENABLE BATCH WRITING ON TABLE 't' TICKS 1"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its check comes meanwhile
        acknowledge = true;
        handing.join();
        enabling.join();
        GetCapturedStdout();
        stop = true;
        parser.join();
        ASSERT_TRUE(waiting);

        if (c.handedTo == kData) {
            EXPECT_EQ(result, successObjectText());
            EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), 1);
            int written = 0;
            for (int i = 0; i < 3; ++i) written += BatchWriter::writeHFTDataToIndexFile(kSlot);
            EXPECT_EQ(written, 3);
            EXPECT_EQ(std::filesystem::file_size(kData), sizeBefore + 3 * 16) << "the table's due frames record";
        } else {
            EXPECT_EQ(result, errorObjectText("table 't' does not hold symbol 72: another table took its slot"));
            EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
            EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
        }
    }
}

TEST_F(EnableBatchWritingTest, RefusedCatalogsChangeNothing) {
    const std::string wrongKind = "std::get: wrong index for variant";
    struct Case {
        const char* why;
        std::string catalog;  // "": no catalog file
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no catalog", "", "the file ./db/shop.tolmek.db does not exist"},
        {"not JSON", "[{\"name\": ", "Failed to load file: ./db/shop.tolmek.db"},
        {"no record", "[]", "Index out of range"},
        {"root not an object", "[[]]", wrongKind},
        {"no tables", "[{\"name\": \"shop\"}]", wrongKind},
        {"tables not an array", "[{\"tables\": {}}]", wrongKind},
        {"element not an object", "[{\"tables\": [3]}]", wrongKind},
        {"name not a string", "[{\"tables\": [{\"name\": 3}]}]", wrongKind},
        {"another table's symbol of a wrong kind", "[{\"tables\": [{\"name\": \"u\", \"symbol\": false}, {\"name\": \"t\"}]}]",
         "Invalid type for symbol in JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.catalog.empty())
            std::filesystem::remove(kCatalog);
        else
            writeFile(kCatalog, c.catalog);
        CaptureStderr();
        EXPECT_EQ(enable("t", "5").first, errorObjectText(c.error));
        const std::string errors = GetCapturedStderr();
        if (c.error.starts_with("Failed to load")) {
            EXPECT_TRUE(errors.ends_with("Failed to load file: ./db/shop.tolmek.db\n")) << errors;
        }
        if (!c.catalog.empty()) {
            EXPECT_EQ(readFile(kCatalog), c.catalog);
        }
        EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
    }
}

TEST_F(EnableBatchWritingTest, PeriodBeyondThirtyTwoBitsIsRefusedBeforeAnything) {
    const std::string before = readFile(kCatalog);
    EXPECT_EQ(enable("t", "2147483648"),
              std::make_pair(errorObjectText("ticks 2147483648 does not fit a 32-bit period"),
                             std::string("the ticks is 2147483648 and tableName is t")));
    EXPECT_EQ(enable("t", "4294967301").first, errorObjectText("ticks 4294967301 does not fit a 32-bit period"))
        << "5 in its low 32 bits";
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), -1);
    EXPECT_EQ(readFile(kCatalog), before);
    EXPECT_EQ(enable("t", "2147483647").first, successObjectText());
    EXPECT_EQ(ticksOf("t"), 2147483647);
}

TEST_F(EnableBatchWritingTest, AppenderThatCannotBeMadeEndsTheStatement) {
    const std::string before = readFile(kCatalog);
    const auto period = HFT::symbolAccessArray[kSlot].ticks.load();
    std::filesystem::remove("./db/tables/shop/t.data");
    std::filesystem::create_directory("./db/tables/shop/t.data");  // cannot be opened for writing
    EXPECT_EQ(enable("t", "5").first, errorObjectText("open failed"));
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), period) << "an error answer leaves the feed as it was";
    EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
    EXPECT_EQ(readFile(kCatalog), before);
}

// A period the catalog did not take would be lost at the next start: reported, not success,
// and not taken by the feed either.
TEST_F(EnableBatchWritingTest, FailedCatalogSaveIsAnError) {
    const std::string before = readFile(kCatalog);
    const auto period = HFT::symbolAccessArray[kSlot].ticks.load();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 16;  // the catalog's temporary cannot be written whole
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStderr();
    const auto [result, out] = enable("t", "5");
    GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, errorObjectText("Failed to save file: ./db/shop.tolmek.db"));
    EXPECT_EQ(readFile(kCatalog), before);
    EXPECT_EQ(HFT::symbolAccessArray[kSlot].ticks.load(), period) << "an error answer leaves the feed as it was";
    EXPECT_EQ(BatchWriter::findAppender(kSlot), nullptr);
}

}  // namespace
