#include "storage/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "frontdoor/dispatcher.h"
#include "storage/table_fixture.h"
#include "support/files.h"
#include "support/refusal.h"
#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kCatalog = "./db/shop.tolmek.db";

// A fresh folder; and a first start or a first statement killed after it made "./db" and
// before it renamed the current-database file in: each is finished as a first run.
TEST_F(CatalogTest, AFreshOrHalfMadeFolderGetsItsFoldersAndAnEmptySelection) {
    for (const char* made : {"", "./db", "./db/tables"}) {
        SCOPED_TRACE(made);
        std::filesystem::remove_all("./db");
        if (*made) std::filesystem::create_directories(made);
        CaptureStderr();
        initialDatabseLoad();
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_TRUE(std::filesystem::is_directory("./db/tables"));
        EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"\"}");
        EXPECT_EQ(currentDatabase, "");
        EXPECT_TRUE(globalTableCache.empty());
        EXPECT_TRUE(globalJsonCache.empty());
    }
}

// What no kill leaves is not made over: the start fails as it did.
TEST_F(CatalogTest, ASelectionThatIsThereButCannotBeReadStillFails) {
    namespace fs = std::filesystem;
    const struct {
        const char* what;
        void (*make)();
        fs::file_type kind;
        const char* refusal;
    } cases[] = {
        {"a link to nothing", [] { fs::create_symlink("gone", "./db/current_db.meta"); }, fs::file_type::symlink,
         "Unable to open meta file"},
        {"a folder", [] { fs::create_directory("./db/current_db.meta"); }, fs::file_type::directory,
         "Key 'current_db' not found"},
        {"an empty file", [] { writeFile("./db/current_db.meta", ""); }, fs::file_type::regular,
         "Key 'current_db' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("./db");
        fs::create_directories("./db/tables");
        c.make();
        EXPECT_EQ(refusal([] { initialDatabseLoad(); }), c.refusal);
        // Left as it was: nothing renamed over it.
        EXPECT_EQ(fs::symlink_status("./db/current_db.meta").type(), c.kind);
        if (c.kind == fs::file_type::regular) {
            EXPECT_EQ(readFile("./db/current_db.meta"), "");
        }
    }
}

TEST_F(CatalogTest, SelectionWithoutCatalogOrWithoutTables) {
    selectDatabase("shop");
    CaptureStderr();
    initialDatabseLoad();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(currentDatabase, "shop");
    EXPECT_TRUE(globalJsonCache.empty());

    // The form CREATE DATABASE writes.
    writeFile(kCatalog, "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");
    initialDatabseLoad();
    EXPECT_TRUE(globalTableCache.empty());
    EXPECT_EQ(globalJsonCache.count("shop"), 1u);
}

TEST_F(CatalogTest, CatalogThatIsNotJsonEscapes) {
    selectDatabase("shop");
    writeFile(kCatalog, "{\"name\": ");
    CaptureStderr();
    EXPECT_EQ(refusal([] { initialDatabseLoad(); }), "Failed to load file: ./db/shop.tolmek.db");
    EXPECT_EQ(GetCapturedStderr(), "Error loading from file: Unexpected end of JSON\n");
    ASSERT_EQ(globalJsonCache.count("shop"), 1u);
    EXPECT_TRUE(globalJsonCache["shop"]->data.empty());
}

TEST_F(CatalogTest, NamesThatAreNoIdentifiersNeverBecomePaths) {
    MyUtility::createParentFolders("./db/x");
    writeFile("./db/current_db.meta", "{\"current_db\":\"../etc\"}");
    CaptureStderr();
    initialDatabseLoad();
    EXPECT_EQ(GetCapturedStderr(), "Error accessing 'tables' in ./db/../etc.tolmek.db: the database name is not "
                                   "an identifier; nothing loaded\n");
    EXPECT_EQ(currentDatabase, "");

    for (const char* name : {"shop", "_t9", "a_b"}) EXPECT_TRUE(isStoredName(name)) << name;
    for (const char* name : {"", "9a", "Shop", "a-b", "a/b", "..", "a b", "a\n"}) EXPECT_FALSE(isStoredName(name)) << name;
}

TEST_F(CatalogTest, BadEntriesAreSkippedAndAStructuralFaultEndsTheLoad) {
    std::vector<ColumnSpec> wide(17, ColumnSpec{"c"});
    JSONParser::JSONValue noTop = tableObject({"c", {{"x"}}});
    std::get<JSONParser::JSONObject>(noTop).erase("top");
    writeDatabase("shop",
                  {tableObject({"a", {{"x"}}}), tableObject({"../evil", {{"x"}}}), tableObject({"far", {{"x"}}, 150}),
                   tableObject({"neg", {{"x"}}, -2}), tableObject({"wide", wide, 63}), tableObject({"b", {{"x"}}}),
                   noTop, tableObject({"d", {{"x"}}})},
                  {"a", "b", "c", "d"});
    selectDatabase("shop");
    CaptureStderr();
    initialDatabseLoad();
    const std::string prefix = "Error accessing 'tables' in ./db/shop.tolmek.db: ";
    EXPECT_EQ(GetCapturedStderr(),
              prefix + "table name '../evil' is not an identifier; entry skipped\n" + prefix +
                  "symbol 150 of table far is outside 0 to 99; entry skipped\n" + prefix +
                  "symbol -2 of table neg is outside 0 to 99; entry skipped\n" + prefix +
                  "table wide has 17 columns, more than the 16 of a symbol slot; entry skipped\n" + prefix +
                  "Key 'top' not found in object\n");
    std::vector<std::string> loaded;
    for (const auto& [name, schema] : globalTableCache["shop"]) loaded.push_back(name);
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(HFT::symbolAccessArray[63].symbol.load(), -1);
    EXPECT_EQ(BatchWriter::findAppender(63), nullptr);
}

std::string le(std::int64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    return bytes;
}

// A table the catalog lists but whose entry the loader could not take in is not an empty
// table: every statement on it answers an error. One the catalog does not list keeps its
// answers.
TEST_F(CatalogTest, StatementsOnATableWhoseSchemaCannotBeReadAnswerErrors) {
    JSONParser::JSONValue broken = tableObject({"t", {{"id", "int", {"primary_key"}}, {"v", "int", {"unique"}}}});
    auto& columns = std::get<JSONParser::JSONArray>(std::get<JSONParser::JSONObject>(broken)["columns"]);
    std::get<JSONParser::JSONObject>(columns[1])["length"] = std::string("x");
    writeDatabase("shop", {tableObject({"a", {{"id", "int", {"primary_key"}}, {"v", "int"}}}), broken}, {"a", "t"});
    // Row 1 of t, v = 5.
    writeFile("./db/tables/shop/t.index", le(1) + le(0) + le(1));
    writeFile("./db/tables/shop/t.data", "5");
    writeFile("./db/tables/shop/t.delete", std::string(1, '\0'));
    selectDatabase("shop");
    CaptureStderr();
    initialDatabseLoad();
    GetCapturedStderr();
    ASSERT_EQ(findTableSchema("shop", "t"), nullptr);

    const std::string unreadable = "Table 't' is in the catalog of database 'shop' but its schema could not be read";
    struct Case {
        std::string sql;
        std::string text;
    };
    const Case cases[] = {
        {"select * from t", unreadable},
        {"update t set v = 6 where id = 1;", unreadable},
        {"delete from t where id = 1;", unreadable},
        {"statistics count from t on v", unreadable},
        {"insert into t (v) values (7);", "Table not found: t\n"},
        // Not listed at all: the answers stay as they were.
        {"select * from nope", "Failed to read primary key  from index file"},
        {"update nope set v = 6 where id = 1;", "Failed to open table files"},
        {"delete from nope where id = 1;", "Failed to open data file"},
        {"statistics count from nope on v",
         "No index found for column 'v' in table 'nope'. Column must have a PRIMARY KEY or UNIQUE index."},
        {"insert into nope (v) values (7);", "the table name nope not exist"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.sql), errorObjectText(c.text)) << c.sql;
    EXPECT_EQ(readFile("./db/tables/shop/t.delete"), std::string(1, '\0'));
    EXPECT_EQ(readFile("./db/tables/shop/t.data"), "5");

    // A catalog that cannot be read at all may list any table the cache lacks.
    writeFile(kCatalog, "{broken");
    CaptureStderr();
    EXPECT_EQ(run("delete from t where id = 1;"),
              errorObjectText("Cannot read the catalog of database 'shop' to find table 't': Index out of bounds"));
    GetCapturedStderr();
    EXPECT_EQ(run("select * from a"), "[]");  // cached tables do not read the catalog
}

TEST_F(CatalogTest, ColumnsAndTheirPlaceholderTrees) {
    loadDatabase("shop", {{"t",
                           {{"id", "int", {"primary_key", "auto_increment"}, 3},
                            {"name", "varchar", {"unique", "Unique", "create_index"}, 0, 20},
                            {"age", "int", {"not_null", "checked"}}}}});
    const TableSchema* schema = findTableSchema("shop", "t");
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->symbol, "-1");
    ASSERT_EQ(schema->columns.size(), 3u);
    const TableGlobalColumnNode& id = *schema->columns[0];
    const TableGlobalColumnNode& name = *schema->columns[1];
    const TableGlobalColumnNode& age = *schema->columns[2];
    EXPECT_TRUE(id.primaryKey && id.autoIncrement && !id.unique);
    EXPECT_EQ(id.precision, 3);
    EXPECT_EQ(id.length, INT_MAX);
    EXPECT_EQ(name.constraints, (std::vector<std::string>{"unique", "Unique", "create_index"}));
    EXPECT_TRUE(name.unique && name.createIndex && !name.primaryKey);
    EXPECT_EQ(name.type, "varchar");
    EXPECT_EQ(name.length, 20);
    EXPECT_FALSE(age.unique || age.primaryKey || age.autoIncrement || age.createIndex);

    // Integer-keyed placeholders with column count 0, even for a varchar column.
    for (const char* column : {"id", "name"}) {
        const IndexEntry* entry = findColumnIndex("shop", "t", column);
        ASSERT_NE(entry, nullptr) << column;
        EXPECT_EQ(entry->first.index(), 0u);
        EXPECT_NE(std::get<0>(entry->first), nullptr);
        EXPECT_EQ(entry->second, 0);
    }
    EXPECT_EQ(findColumnIndex("shop", "t", "age"), nullptr);
}

TEST_F(CatalogTest, TableCheckReadsTheCatalogFile) {
    loadDatabase("shop", {{"t", {{"x"}}}});
    EXPECT_EQ(MyUtility::checkIfTableExist("t"), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(MyUtility::checkIfTableExist("T"), (std::pair<bool, std::string>{false, "the table name T not exist"}));
    writeDatabase("shop", std::vector<TableSpec>{});  // the cache still has t, the file does not
    EXPECT_FALSE(MyUtility::checkIfTableExist("t").first);
    std::filesystem::remove(kCatalog);
    EXPECT_EQ(MyUtility::checkIfTableExist("t"), (std::pair<bool, std::string>{false, "the table name t not exist"}));
}

// The names are kept between calls, but only for the very file they were read from: an edit in
// place (same inode) is read again, and an answer from memory throws what a re-read throws.
TEST_F(CatalogTest, TableCheckAnswersFromMemoryOnlyForAnUnchangedFile) {
    loadDatabase("shop", {{"t", {{"x"}}}});
    const std::string listed = readFile(kCatalog);
    struct Case {
        const char* what;
        std::string text;  // written in place, through the file's own inode
        const char* table;
        std::string answer;  // "true", "false" or the error text
    } cases[] = {
        {"as saved", listed, "t", "true"},
        {"another table", "{\"tables\": [{\"name\": \"u\"}]}", "t", "false"},
        {"that table", "{\"tables\": [{\"name\": \"u\"}]}", "u", "true"},
        {"a bad entry after it", "{\"tables\": [{\"name\": \"u\"}, {}]}", "u", "true"},
        {"a bad entry before it", "{\"tables\": [{},  {\"name\": \"u\"}]}", "u", "Key 'name' not found in object"},
        {"a name that is no string", "{\"tables\": [{\"name\": 1}]}", "u", "Cannot convert to string"},
        {"no table list", "{}", "t", "Key 'tables' not found in object"},
        {"an empty array", "[ ]", "t", "Index out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(kCatalog, c.text);
        for (int call = 0; call < 2; ++call) {  // read, then from memory
            std::string answer;
            try {
                answer = MyUtility::checkIfTableExist(c.table).first ? "true" : "false";
            } catch (const std::runtime_error& e) {
                answer = e.what();
            }
            EXPECT_EQ(answer, c.answer) << call;
        }
    }
    // A text the reader refuses is reported again at every call. (Each text above differs in
    // size from the one before: an edit in place that keeps the size is told by its times only.)
    writeFile(kCatalog, "");
    for (int call = 0; call < 2; ++call) {
        CaptureStderr();
        EXPECT_THROW(MyUtility::checkIfTableExist("t"), std::runtime_error);
        EXPECT_EQ(GetCapturedStderr(), "Error loading from file: Unexpected end of JSON\n");
    }
}

TEST_F(CatalogTest, HftTablesComeBackIntoTheirSlotsWithTheirAppenders) {
    loadDatabase("shop", {{"quotes", {{"bid", "int", {}, 2}, {"ask", "int", {}, 3}}, 61, 1, 5}});
    const HFT::TableColumn& slot = HFT::symbolAccessArray[61];
    EXPECT_EQ(slot.symbol.load(), 61);
    EXPECT_EQ(slot.columnCount.load(), 2);
    EXPECT_EQ(slot.hasTop.load(), 1);
    EXPECT_EQ(slot.precision[0], 2);
    EXPECT_EQ(slot.precision[1], 3);
    for (const auto& word : slot.top) EXPECT_EQ(word.load(), -1);
    EXPECT_EQ(slot.ticks.load(), 5);
    EXPECT_EQ(findTableSchema("shop", "quotes")->symbol, "61");
    IoUringQueue* appender = BatchWriter::findAppender(61);
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->path, "./db/tables/shop/quotes.data");

    // Loading the same catalog again keeps the appender of the same file.
    initialDatabseLoad();
    EXPECT_EQ(BatchWriter::findAppender(61), appender);

    // Another database's table on the slot gets its own file, and the old appender is closed.
    // Its "ticks" 0 is its own period, whatever quotes set: batch writing is off for the slot.
    const std::string quotes = std::filesystem::canonical("./db/tables/shop/quotes.data").string();
    ASSERT_EQ(descriptorsTo(quotes), 1u);
    const std::size_t rings = ioUringDescriptors();
    loadDatabase("ops", {{"prices", {{"p"}}, 61, 0, 0}});
    IoUringQueue* replaced = BatchWriter::findAppender(61);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->path, "./db/tables/ops/prices.data");
    EXPECT_EQ(descriptorsTo(quotes), 0u);
    EXPECT_EQ(ioUringDescriptors(), rings);
    EXPECT_EQ(slot.ticks.load(), 0);
    EXPECT_EQ(slot.hasTop.load(), 0);
    EXPECT_EQ(slot.columnCount.load(), 1);
}

// A load hands each slot once, to the last table of the catalog on it: a table displaced from
// the slot never holds it, not for a moment, so it never takes the holder's appender away.
TEST_F(CatalogTest, ALoadHandsEachSlotOnceToTheLastTableOnIt) {
    loadDatabase("shop", {{"a", {{"x"}, {"y"}}, 62, 0, 3}, {"b", {{"p"}}, 62}, {"c", {{"q"}}, 64, 0, 2}});
    const HFT::TableColumn& slot = HFT::symbolAccessArray[62];
    EXPECT_EQ(slot.columnCount.load(), 1);
    EXPECT_EQ(slot.ticks.load(), -1) << "b has no \"ticks\": off, whatever a set";
    IoUringQueue* held = BatchWriter::findAppender(62);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->path, "./db/tables/shop/b.data");
    EXPECT_EQ(descriptorsTo(std::filesystem::canonical("./db/tables/shop/a.data").string()), 0u);
    ASSERT_NE(BatchWriter::findAppender(64), nullptr);
    EXPECT_EQ(BatchWriter::findAppender(64)->path, "./db/tables/shop/c.data");

    held->offset = 4096;  // marks the appender: a new one starts at the file's end, 0
    const std::size_t rings = ioUringDescriptors();
    initialDatabseLoad();
    ASSERT_NE(BatchWriter::findAppender(62), nullptr);
    EXPECT_EQ(BatchWriter::findAppender(62)->offset, 4096) << "b held the slot throughout";
    EXPECT_EQ(ioUringDescriptors(), rings);
    EXPECT_EQ(slot.columnCount.load(), 1);
    EXPECT_EQ(HFT::symbolAccessArray[64].ticks.load(), 2);
}

}  // namespace
