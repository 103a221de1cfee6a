/*
 * Tests the CREATE HFT TABLE path from the dispatcher `run()` through the parser's
 * `parseHFTCreateStatement` and `CommandRunner::generateHFTCreateStatement`. Each test checks what
 * the statement leaves behind: the catalog file's exact text, the schema cache, the per-symbol
 * slot in `HFT::symbolAccessArray`, the three table files and the `BatchWriter` appender. The
 * fixture writes the initial catalog and selects "shop" before every test. Refusal tests compare
 * the catalog with `kInitial` byte for byte and expect the slot's symbol to stay -1. That shows a
 * refused statement wrote nothing anywhere, not even partly.
 */
#include "tick/hft_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/table_fixture.h"
#include "support/files.h"
#include "support/refusal.h"
#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The catalog file of the "shop" database. Tests read it back as whole text, so any rewrite shows,
// even one that only reformats.
const std::string kCatalog = "./db/shop.tolmek.db";
// The exact text the fixture writes. After a successful CREATE the catalog is saved wrapped in a
// top-level array (see the expected text below), so this object form only survives while every
// statement is refused.
const std::string kInitial = "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n";

// A database as CREATE DATABASE leaves it: the initial catalog text, selected.
class HftTableTest : public CatalogTest {
protected:
    // The base fixture's `SetUp` runs first, and the catalog is written before `selectDatabase`,
    // so the selected database has its file in place. `currentDatabase` is set on its own because
    // the executor reads it: the executor test below changes it and expects a refusal.
    void SetUp() override {
        CatalogTest::SetUp();
        MyUtility::createFile(kCatalog, kInitial);
        selectDatabase("shop");
        currentDatabase = "shop";
    }

    // Checks only that the file exists under `./db/tables/shop/<name><suffix>`; content checks
    // read the file separately.
    static bool tableFileExists(const std::string& name, const char* suffix) {
        return std::filesystem::exists("./db/tables/shop/" + name + suffix);
    }
};

// A TOP table on symbol 3, checked layer by layer: the JSON reply, the parser's echo, the catalog
// text, the cache, the lock map, slot 3, the empty files, and an appender only after a reload.
TEST_F(HftTableTest, TopTableGetsItsCatalogEntryCacheSlotAndFiles) {
    // The parser prints one line per column and one for the symbol, so stdout is captured to
    // compare that echo.
    CaptureStdout();
    EXPECT_EQ(run("CREATE HFT TABLE t (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 2) SYMBOL 3 TOP"),
              "{\"suceess\" : true}");
    EXPECT_EQ(GetCapturedStdout(), "bid double 8\nask double 2\nSYMBOL is 3\n");

    // Keys come out sorted (columns, name, symbol, top, and inside a column: constraints, name,
    // precision, type), indented by two spaces, with no trailing newline; TOP is stored as the
    // number 1.
    EXPECT_EQ(readFile(kCatalog),
              "[\n"
              "  {\n"
              "    \"name\": \"shop\",\n"
              "    \"tables\": [\n"
              "      {\n"
              "        \"columns\": [\n"
              "          {\n"
              "            \"constraints\": [],\n"
              "            \"name\": \"bid\",\n"
              "            \"precision\": 8,\n"
              "            \"type\": \"double\"\n"
              "          },\n"
              "          {\n"
              "            \"constraints\": [],\n"
              "            \"name\": \"ask\",\n"
              "            \"precision\": 2,\n"
              "            \"type\": \"double\"\n"
              "          }\n"
              "        ],\n"
              "        \"name\": \"t\",\n"
              "        \"symbol\": 3,\n"
              "        \"top\": 1\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "]");

    const TableSchema* schema = findTableSchema("shop", "t");
    ASSERT_NE(schema, nullptr);
    // The schema holds the symbol as the string "3", while the catalog holds the number 3.
    EXPECT_EQ(schema->symbol, "3");
    ASSERT_EQ(schema->columns.size(), 2u);
    EXPECT_EQ(schema->columns[0]->name, "bid");
    EXPECT_EQ(schema->columns[0]->type, "double");
    EXPECT_EQ(schema->columns[0]->precision, 8);
    // A double column gets `INT_MAX` as its length; precision does not set it.
    EXPECT_EQ(schema->columns[1]->length, INT_MAX);
    EXPECT_TRUE(schema->columns[1]->constraints.empty());
    // Creating the table adds exactly one lock entry, keyed by the table name.
    EXPECT_EQ(tableLocks.count("t"), 1u);

    // The slot index is the symbol number. Its fields mirror the statement: symbol, column count,
    // TOP flag and one precision per column, in column order.
    const HFT::TableColumn& slot = HFT::symbolAccessArray[3];
    EXPECT_EQ(slot.symbol.load(), 3);
    EXPECT_EQ(slot.columnCount.load(), 2);
    EXPECT_EQ(slot.hasTop.load(), 1);
    EXPECT_EQ(slot.precision[0], 8);
    EXPECT_EQ(slot.precision[1], 2);
    // Every top word starts at -1 until ticks arrive.
    for (const auto& word : slot.top) EXPECT_EQ(word.load(), -1);

    // All three files are created, and all three are empty.
    for (const char* suffix : {".index", ".data", ".delete"}) {
        EXPECT_TRUE(tableFileExists("t", suffix)) << suffix;
        EXPECT_EQ(readFile(std::string("./db/tables/shop/t") + suffix), "");
    }
    EXPECT_EQ(BatchWriter::findAppender(3), nullptr) << "appenders come from ENABLE BATCH WRITING and the loader";

    // What was written comes back at the next start, with the appender the loader makes.
    globalTableCache.clear();
    // With the cache cleared, the startup loader rebuilds the tables from the catalog just
    // written. Unlike CREATE, the loader also opens an appender on the table's `.data` file.
    initialDatabseLoad();
    ASSERT_NE(findTableSchema("shop", "t"), nullptr);
    const IoUringQueue* appender = BatchWriter::findAppender(3);
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->path, "./db/tables/shop/t.data");
}

// Calls the parser directly to see each field it fills, including the slot precisions it writes
// into `symbolAccessArray` itself. The cases cover these rules: 2.5 truncates to 2; 40000 is kept
// in 16 signed bits, 40000 − 65536 = −25536; a trailing comma before ')' is accepted; an empty
// column list is accepted; the closing ';' is optional.
TEST_F(HftTableTest, ParserFieldsAndEcho) {
    struct Case {
        const char* sql;
        int symbol;
        bool top;
        std::vector<int> precisions;
        const char* echo;
    } cases[] = {
        {"CREATE HFT TABLE a (p DOUBLE PRECISION 2.5) SYMBOL 99;", 99, false, {2}, "p double 2\nSYMBOL is 99\n"},
        {"CREATE HFT TABLE b (p DOUBLE PRECISION 40000, q DOUBLE PRECISION 0,) SYMBOL 0 TOP", 0, true,
         {-25536, 0}, "p double -25536\nq double 0\nSYMBOL is 0\n"},
        {"CREATE HFT TABLE c () SYMBOL 12;", 12, false, {}, "SYMBOL is 12\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Lexer lexer(c.sql);
        Parser parser(lexer.tokenize());
        parser.currentDb = "shop";
        // Starts at token 1, past CREATE, because `parseHFTCreateStatement` expects to begin at
        // HFT.
        parser.current = 1;
        CaptureStdout();
        const std::unique_ptr<CreateStatement> statement = parser.parseHFTCreateStatement();
        EXPECT_EQ(GetCapturedStdout(), c.echo);
        EXPECT_FALSE(statement->isDatabase);
        EXPECT_EQ(statement->symbol, c.symbol);
        EXPECT_EQ(statement->top, c.top);
        ASSERT_EQ(statement->columns.size(), c.precisions.size());
        for (std::size_t i = 0; i < c.precisions.size(); ++i) {
            EXPECT_EQ(statement->columns[i].type, "double");
            EXPECT_EQ(statement->columns[i].precision, c.precisions[i]);
            // The parser writes the slot's precisions while parsing, before any executor runs.
            EXPECT_EQ(HFT::symbolAccessArray[c.symbol].precision[i], c.precisions[i]);
        }
        // The column count is written even for the empty list, where it is 0.
        EXPECT_EQ(HFT::symbolAccessArray[c.symbol].columnCount.load(), static_cast<int>(c.precisions.size()));
    }
}

// Every refusal before the catalog is written leaves the catalog bytes, the cache, the slot
// and the table folder as they were; errors pass on out of the dispatcher.
TEST_F(HftTableTest, RefusalsChangeNothing) {
    // Builds "c0 DOUBLE PRECISION 1, c1 …, c16 …", which is 17 columns, one past the 16-column
    // limit.
    std::string columns17;
    // Only the first column has no leading ", ".
    for (int i = 0; i < 17; ++i) columns17 += (i ? ", c" : "c") + std::to_string(i) + " DOUBLE PRECISION 1";
    const struct Case {
        std::string sql;
        std::string error;
    } cases[] = {
        {"CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 100;", "the symbol value is not more than 99\n"},
        {"CREATE HFT TABLE t (" + columns17 + ") SYMBOL 40;", "an HFT table holds at most 16 columns, not 17"},
        {"CREATE HFT TABLE t (p INT) SYMBOL 40;", "Parse error: ONLY SUPPORT DOUBLE"},
        {"CREATE HFT TABLE t (p DOUBLE 2) SYMBOL 40;", "Parse error: use keyword precision after double"},
        {"CREATE HFT TABLE t (p DOUBLE PRECISION x) SYMBOL 40;", "Parse error: expected bit precision to be a number"},
        {"CREATE HFT TABLE t (p DOUBLE PRECISION 1 q) SYMBOL 40;", "Expected ',' or ')' in column list"},
        {"CREATE HFT TABLE t (p DOUBLE PRECISION 1);", "Parse error: use the symbol keyword\n"},
        {"CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL x;", "Parse error: the symbol should be a number"},
        {"CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 40 BOTTOM",
         "Parse error: expected top variable for best bid and best ask price"},
        {"CREATE HFT t (p DOUBLE PRECISION 1) SYMBOL 40;", "Parse error: Expected TABLE KEYWORD"},
        {"CREATE HFT TABLE (p DOUBLE PRECISION 1) SYMBOL 40;", "Parse error: Expected table name"},
    };
    // Every case except the first names symbol 40. The first names 100, which is past the last
    // slot, 99. A symbol of -1 on slot 40 after each case shows no partial slot write.
    const HFT::TableColumn& slot = HFT::symbolAccessArray[40];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        CaptureStdout();
        // `refusal` returns the thrown message, so `run` must let each error pass out unchanged;
        // some messages end in a newline and some do not.
        EXPECT_EQ(refusal([&] { run(c.sql); }), c.error);
        // The echo printed before the error is discarded.
        GetCapturedStdout();
        EXPECT_EQ(readFile(kCatalog), kInitial);
        EXPECT_EQ(findTableSchema("shop", "t"), nullptr);
        EXPECT_EQ(slot.symbol.load(), -1);
        // The table folder is only made once a statement gets past all these checks.
        EXPECT_FALSE(std::filesystem::exists("./db/tables/shop"));
    }

    // Valid SQL is refused when no database is selected.
    currentDatabase = "";
    EXPECT_EQ(refusal([&] { run("CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 40;"); }),
              "No database selected. Use USE <db_name>;");
}

// Statements built by something other than the parser meet the executor's own limits.
TEST_F(HftTableTest, ExecutorRefusesSymbolsOutsideTheSlotsAndTooManyColumns) {
    // Statements built by hand get no parser checks. The executor itself refuses symbols below 0
    // or above 99.
    for (int symbol : {-1, 100, 1000}) {
        auto statement = std::make_unique<CreateStatement>();
        statement->name = "t";
        statement->symbol = symbol;
        EXPECT_THROW(CommandRunner::generateHFTCreateStatement(*statement), std::runtime_error) << symbol;
    }
    auto wide = std::make_unique<CreateStatement>();
    wide->name = "t";
    wide->symbol = 41;
    // 17 columns: the executor enforces the 16-column limit as well as the parser.
    wide->columns.resize(17, ColumnDefinition{"c", "double", 1, {}});
    EXPECT_THROW(CommandRunner::generateHFTCreateStatement(*wide), std::runtime_error);
    // Neither refusal touched the catalog or slot 41.
    EXPECT_EQ(readFile(kCatalog), kInitial);
    EXPECT_EQ(HFT::symbolAccessArray[41].symbol.load(), -1);

    // A path from the current-database file that is no identifier never names files.
    currentDatabase = "../escape";
    // One column leaves the bad database name as the only fault in the statement.
    wide->columns.resize(1);
    EXPECT_THROW(CommandRunner::generateHFTCreateStatement(*wide), std::runtime_error);
    // Nothing is created at `./escape`.
    EXPECT_FALSE(std::filesystem::exists("./escape"));
}

// A missing catalog file and unparsable text give the same message, which begins with a space. A
// root that is an array holding a number gives a message of its own. Each case ends with nothing
// cached and slot 42 still free.
TEST_F(HftTableTest, CatalogFaults) {
    auto statement = std::make_unique<CreateStatement>();
    statement->name = "t";
    statement->symbol = 42;
    const struct Case {
        const char* catalog;  // nullptr: no catalog file
        const char* error;
    } cases[] = {
        {nullptr, " Failed to load DB file: ./db/shop.tolmek.db"},
        {"{ not json", " Failed to load DB file: ./db/shop.tolmek.db"},
        {"[1]", "Root of DB JSON must be an object"},
    };
    for (const Case& c : cases) {
        // Removed first, so the missing-file case really has no file and each case starts from
        // only its own text.
        std::filesystem::remove(kCatalog);
        if (c.catalog != nullptr) writeFile(kCatalog, c.catalog);
        EXPECT_EQ(refusal([&] { CommandRunner::generateHFTCreateStatement(*statement); }), c.error);
        EXPECT_EQ(findTableSchema("shop", "t"), nullptr);
        EXPECT_EQ(HFT::symbolAccessArray[42].symbol.load(), -1);
    }

    // A "tables" that is not an array ends up holding only the new table.
    writeFile(kCatalog, "{\"name\": \"shop\", \"tables\": 7}");
    // A "tables" value that is not an array is replaced rather than refused. The statement has no
    // TOP, so "top" is saved as 0.
    CommandRunner::generateHFTCreateStatement(*statement);
    PythonLikeJSONParser document;
    ASSERT_TRUE(document.loadFromFile(kCatalog));
    // The saved root is reached by index 0, matching the array-wrapped form the writer produces.
    const JSONArrayWrapper tables = document[0]["tables"];
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(static_cast<std::string>(tables[0]["name"]), "t");
    EXPECT_EQ(static_cast<int>(tables[0]["top"]), 0);
}

// A second CREATE with the same name is refused whatever symbol, columns or TOP it names. The
// refusal leaves the first table's schema, the catalog text and the named slot as they were.
TEST_F(HftTableTest, SecondTableOfTheSameNameIsRefused) {
    CaptureStdout();
    run("CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 43;");
    GetCapturedStdout();
    const std::string catalog = readFile(kCatalog);
    // Refused with the catalog as it was and the slot the statement names left free.
    const auto expectRefused = [&](const std::string& sql, int symbol) {
        SCOPED_TRACE(sql);
        CaptureStdout();
        EXPECT_EQ(refusal([&] { run(sql); }), " Table 't' already exists in DB 'shop'");
        GetCapturedStdout();
        EXPECT_EQ(readFile(kCatalog), catalog);
        EXPECT_EQ(HFT::symbolAccessArray[symbol].symbol.load(), -1);
    };
    expectRefused("CREATE HFT TABLE t (q DOUBLE PRECISION 2, r DOUBLE PRECISION 3) SYMBOL 44 TOP", 44);
    // The cache still holds the first table, on symbol 43.
    EXPECT_EQ(findTableSchema("shop", "t")->symbol, "43");

    // The catalog lists it though the cache does not (the loader skipped its entry): refused
    // before its files are made again, so its ticks survive.
    globalTableCache["shop"].erase("t");
    // Stands in stored ticks. The files are created empty (see the first test), so this text
    // survives only if the catalog check refuses before any file is made again.
    writeFile("./db/tables/shop/t.data", "ticks");
    expectRefused("CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 45;", 45);
    EXPECT_EQ(readFile("./db/tables/shop/t.data"), "ticks");
}

// Another table on a used slot: the slot keeps its rings and batch period, but its records
// never go on into the old table's file; the old appender is closed, and the next ENABLE BATCH
// WRITING makes the new table's appender.
TEST_F(HftTableTest, AnotherTableOnAUsedSlotWritesItsOwnFileOnceEnabled) {
    CaptureStdout();
    // The old table has two columns on slot 45. Its appender comes from ENABLE BATCH WRITING with
    // TICKS 1.
    run("CREATE HFT TABLE old (a DOUBLE PRECISION 1, b DOUBLE PRECISION 1) SYMBOL 45;");
    EXPECT_EQ(run("ENABLE BATCH WRITING ON TABLE 'old' TICKS 1"), "{\"suceess\" : true}");
    HFT::TableColumn& slot = HFT::symbolAccessArray[45];
    IoUringQueue* first = BatchWriter::findAppender(45);
    ASSERT_NE(first, nullptr);
    // One frame, one value per column: 7 and 8.
    slot.columns[0].append(7);
    slot.columns[1].append(8);
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(45));
    // 16 bytes: two 8-byte words, one per column.
    EXPECT_EQ(readFile("./db/tables/shop/old.data").size(), 16u);

    // Counts are taken before the second CREATE, so the drops checked after it show exactly one
    // ring and one file closed.
    const std::size_t rings = ioUringDescriptors();
    const std::string folder = std::filesystem::canonical("./db/tables/shop").string() + "/";
    const std::size_t files = descriptorsTo(folder);
    // A one-column TOP table on the same slot 45 closes the old appender without making a new one.
    run("CREATE HFT TABLE fresh (a DOUBLE PRECISION 3) SYMBOL 45 TOP");
    GetCapturedStdout();
    EXPECT_EQ(BatchWriter::findAppender(45), nullptr);
    EXPECT_EQ(ioUringDescriptors(), rings - 1) << "the old appender is closed";
    EXPECT_EQ(descriptorsTo(folder), files - 1);
    // The batch period set by TICKS 1 stays on the slot.
    EXPECT_EQ(slot.ticks.load(), 1);
    EXPECT_EQ(slot.columns[0].latest(), 7) << "the rings stay";
    // With no appender, the write reports false instead of falling back to the old table's file.
    EXPECT_FALSE(BatchWriter::writeHFTDataToIndexFile(45)) << "no appender until batch writing is enabled";
    EXPECT_EQ(readFile("./db/tables/shop/old.data").size(), 16u) << "nothing more for the old table";

    CaptureStdout();
    EXPECT_EQ(run("ENABLE BATCH WRITING ON TABLE 'fresh' TICKS 1"), "{\"suceess\" : true}");
    // The log line names the new file and the symbol.
    EXPECT_NE(GetCapturedStdout().find("[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/fresh.data "
                                       "(Symbol 45)\n"),
              std::string::npos);
    IoUringQueue* second = BatchWriter::findAppender(45);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->path, "./db/tables/shop/fresh.data");
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(45));
    EXPECT_EQ(readFile("./db/tables/shop/old.data").size(), 16u);
    // 40 bytes: one column word (8) plus four top words (4 × 8 = 32).
    EXPECT_EQ(readFile("./db/tables/shop/fresh.data").size(), 40u) << "one column and four top words";
    // The old table's schema is kept; only its appender is gone.
    ASSERT_NE(findTableSchema("shop", "old"), nullptr);
}

}  // namespace
