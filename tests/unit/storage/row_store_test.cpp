#include "storage/row_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "frontdoor/dispatcher.h"
#include "storage/index_build.h"
#include "storage/table_fixture.h"
#include "storage/vacuum.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/refusal.h"

namespace {

std::string le(std::int64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    return bytes;
}

struct Scanned {
    std::int64_t position;
    std::int64_t rowId;
    std::vector<std::string> texts;
    bool operator==(const Scanned&) const = default;
};

std::vector<Scanned> scanAll(const std::string& table) {
    std::vector<Scanned> rows;
    PagerHandler::scanRows(currentDatabase, table, [&](const ScannedRecord& r) {
        rows.push_back({r.position, r.rowId, r.texts});
        return true;
    });
    return rows;
}

const std::string kIndex = "./db/tables/shop/t.index";
const std::string kData = "./db/tables/shop/t.data";
const std::string kDelete = "./db/tables/shop/t.delete";

// t: id (key), name, age; the usual table of these tests.
const TableSpec kPeople{"t",
                        {{"id", "int", {"primary_key", "auto_increment"}},
                         {"name", "varchar", {"not_null"}, 0, 20},
                         {"age", "int", {}}}};

class RowStoreTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        loadDatabase("shop", {kPeople});
    }
    static std::string ok() { return successObjectText(); }
};

TEST_F(RowStoreTest, FirstInsertLeavesTheFortyByteRecord) {
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('bob', 42);"), ok());
    // Row id, then the age pair, then the name pair: stored columns in name order.
    EXPECT_EQ(readFile(kIndex), le(1) + le(0) + le(2) + le(2) + le(5));
    EXPECT_EQ(readFile(kData), "42bob");
    EXPECT_EQ(readFile(kDelete), std::string(1, '\0'));
    EXPECT_EQ(scanAll("t"), (std::vector<Scanned>{{0, 1, {"42", "bob"}}}));

    // The key column's placeholder tree gets the row id, pointing at the record.
    auto& tree = std::get<0>(findColumnIndex("shop", "t", "id")->first);
    const auto* leaf = tree->find_leaf(1);
    ASSERT_EQ(leaf->keys, std::vector<long>{1});
    EXPECT_EQ(leaf->values[0].recordOffset, 0);
    EXPECT_EQ(leaf->values[0].recordEnd, 40);

    EXPECT_EQ(run("INSERT INTO t (age, name) VALUES (7, '');"), ok());
    EXPECT_EQ(readFile(kIndex).substr(40), le(2) + le(5) + le(6) + le(6) + le(6));  // an empty text: start = end
}

TEST_F(RowStoreTest, ColumnsInAnyOrderAreStoredInByteOrder) {
    loadDatabase("shop", {{"w", {{"ba"}, {"b"}, {"a"}, {"B"}, {"k", "int", {"primary_key"}}}}});
    // Upper case names cannot come from the lexer; build the statement itself.
    auto insert = std::make_unique<InsertStatement>();
    insert->tableName = "w";
    insert->columns = {"b", "ba", "a", "B"};
    insert->values = {"2", "3", "1", "0"};
    CommandRunner::generateInsertTableStatement(*insert);
    EXPECT_EQ(readFile("./db/tables/shop/w.data"), "0123");
    EXPECT_EQ(PagerHandler::storedLayout("shop", "w").columns, (std::vector<std::string>{"B", "a", "b", "ba"}));
    EXPECT_EQ(scanAll("w"), (std::vector<Scanned>{{0, 1, {"0", "1", "2", "3"}}}));
}

TEST_F(RowStoreTest, InsertErrorsInTheirCheckOrder) {
    auto error = [](const std::string& m) { return errorObjectText(m); };
    struct Case {
        const char* sql;
        std::string expected;
    } cases[] = {
        {"INSERT INTO t (name, age) VALUES ('x', -1);", error("Expected a STRING in quotes or a NUMBER")},
        {"INSERT INTO t (name, age) VALUES ('x', 1)", error("Parse error: Expected ';' at end")},
        // Counts are compared before the table is looked up.
        {"INSERT INTO nosuch (a, b) VALUES (1, 2, 3);",
         error("Number of columns and values do not match make sure you does not pass the primary key column")},
        {"INSERT INTO nosuch (a) VALUES (1);", error("the table name nosuch not exist")},
        {"INSERT INTO T (name, age) VALUES ('x', 1);", ok()},  // identifiers are lower-cased
        {"INSERT INTO t (id, name, age) VALUES (1, 'x', 2);",
         error("the given column size does not match with the actual column size")},
        {"INSERT INTO t (name) VALUES ('x');",
         error("the given column size does not match with the actual column size")},
        {"INSERT INTO t (id, name) VALUES (1, 'x');", error("error  get column Name id instead of  age\n")},
        {"INSERT INTO t (name, name) VALUES ('x', 'y');", error("error  get column Name name instead of  age\n")},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.expected) << c.sql;
    // Only the statement with upper-case letters (lower-cased by the lexer) wrote a row.
    EXPECT_EQ(scanAll("t").size(), 1u);
}

TEST_F(RowStoreTest, ExecutorErrorsAfterTheParse) {
    auto error = [](const std::string& m) { return errorObjectText(m); };
    loadDatabase("shop", {kPeople, {"keyonly", {{"id", "int", {"primary_key"}}}}, {"quotes", {{"p"}}, 64, 1}});

    // The catalog lists the table, the cache does not.
    globalTableCache["shop"].erase("t");
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('x', 1);"), error("Table not found: t\n"));
    globalTableCache.erase("shop");
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('x', 1);"), error("Database not found: shop\n"));
    loadDatabase("shop", {kPeople, {"keyonly", {{"id", "int", {"primary_key"}}}}, {"quotes", {{"p"}}, 64, 1}});

    EXPECT_EQ(run("INSERT INTO quotes (p) VALUES (1);"),
              error("Cannot INSERT into HFT table quotes: its rows come from the tick feed"));
    auto empty = std::make_unique<InsertStatement>();
    empty->tableName = "keyonly";
    EXPECT_THROW(
        {
            try {
                CommandRunner::generateInsertTableStatement(*empty);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot insert empty row data");
                throw;
            }
        },
        std::runtime_error);

    std::filesystem::remove(kData);
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('x', 1);"), error("Data file for table t does not exist."));
    std::filesystem::remove(kIndex);
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('x', 1);"), error("Table t does not exist. Create it first."));
    EXPECT_FALSE(std::filesystem::exists(kIndex));
}

TEST_F(RowStoreTest, RowIdsFollowTheLastRecordDeadOrAlive) {
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(run(std::string("INSERT INTO t (name, age) VALUES ('") + name + "', 1);"), ok());
    writeFile(kDelete, std::string("\0\0\1", 3));  // the last row deleted
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('d', 1);"), ok());
    std::vector<std::int64_t> ids;
    for (const Scanned& s : scanAll("t")) ids.push_back(s.rowId);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4}));

    // A missing delete file is made again; a short one is filled with live bytes up to the row.
    std::filesystem::remove(kDelete);
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('e', 1);"), ok());
    EXPECT_EQ(readFile(kDelete), std::string(5, '\0'));
    EXPECT_EQ(scanAll("t").size(), 5u);
}

TEST_F(RowStoreTest, UniqueColumnsAreKeyedFromTheirTexts) {
    loadDatabase("shop", {{"u", {{"code", "int", {"unique"}}, {"tag", "varchar", {"unique"}}}}});
    // tag's tree is a string tree, as the index build makes it for varchar columns.
    dbBtrees["shop"]["u"]["tag"].first = std::make_shared<StringIndexTree>();
    struct Case {
        const char* text;
        long key;
    } cases[] = {{"12abc", 12}, {"abc", 0}, {"99999999999999999999", 0}, {"  -7", -7}, {"12", 12}};
    for (const Case& c : cases) {
        auto insert = std::make_unique<InsertStatement>();
        insert->tableName = "u";
        insert->columns = {"tag", "code"};
        insert->values = {std::string("t") + c.text, c.text};
        CommandRunner::generateInsertTableStatement(*insert);
    }
    std::vector<long> keys;
    std::vector<long> offsets;
    std::get<0>(findColumnIndex("shop", "u", "code")->first)->walk_leaf_chain([&](const auto& k, const auto& v) {
        keys.insert(keys.end(), k.begin(), k.end());
        for (const IndexNode& n : v) offsets.push_back(n.recordOffset);
    });
    EXPECT_EQ(keys, (std::vector<long>{-7, 0, 12}));
    EXPECT_EQ(offsets, (std::vector<long>{3 * 40, 2 * 40, 4 * 40}));  // a repeated key leads to the newer row
    const auto* tagLeaf = std::get<1>(findColumnIndex("shop", "u", "tag")->first)->find_leaf("t12abc");
    EXPECT_EQ(tagLeaf->keys.size(), 5u);
}

TEST_F(RowStoreTest, PartialRecordAtTheEndIsCutBeforeTheNextAppend) {
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('b', 2);"), ok());
    writeFile(kIndex, readFile(kIndex) + le(3).substr(0, 5));  // an interrupted append
    EXPECT_EQ(scanAll("t").size(), 2u);  // not a record
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), ok());
    EXPECT_EQ(std::filesystem::file_size(kIndex), 3u * 40);
    EXPECT_EQ(scanAll("t"), (std::vector<Scanned>{{0, 1, {"1", "a"}}, {1, 2, {"2", "b"}}, {2, 3, {"3", "c"}}}));
}

TEST_F(RowStoreTest, AnAppendThatFailsPartWayLeavesBothFilesAsTheyWere) {
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('b', 2);"), ok());
    const std::string index = readFile(kIndex);  // 80 bytes
    const std::string data = readFile(kData);    // 4 bytes
    struct Case {
        rlim_t limit;
        const char* value;
        const char* message;
    } cases[] = {
        {6, "'long text'", "Failed to write column data to data file"},  // 2 of 11 text bytes fit
        {84, "'c'", "Failed to write row ID to index file"},
        {100, "'c'", "Failed to write index entry"},
    };
    for (const Case& c : cases) {
        std::string result;
        {
            FileSizeLimit limit(c.limit);
            result = run(std::string("INSERT INTO t (name, age) VALUES (") + c.value + ", 3);");
        }
        EXPECT_EQ(result, errorObjectText(c.message)) << c.limit;
        EXPECT_EQ(readFile(kIndex), index);
        EXPECT_EQ(readFile(kData), data);
    }
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), ok());
    EXPECT_EQ(scanAll("t").back(), (Scanned{2, 3, {"3", "c"}}));
}

TEST_F(RowStoreTest, DamagedRecordsFailTheScan) {
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
    const std::string good = readFile(kIndex);
    struct Case {
        std::string record;
        const char* message;
    } cases[] = {
        {le(2) + le(3) + le(1) + le(1) + le(2),
         "Damaged record 1 of table t: column age spans bytes 3 to 1 of a 2-byte data file"},
        {le(2) + le(0) + le(1) + le(1) + le(std::int64_t{1} << 62),
         "Damaged record 1 of table t: column name spans bytes 1 to 4611686018427387904 of a 2-byte data file"},
        {le(2) + le(-5) + le(1) + le(1) + le(2),
         "Damaged record 1 of table t: column age spans bytes -5 to 1 of a 2-byte data file"},
    };
    for (const Case& c : cases) {
        writeFile(kIndex, good + c.record);
        EXPECT_EQ(refusal([] { scanAll("t"); }), c.message);
    }
    // A dead damaged record is never read.
    writeFile(kDelete, std::string("\0\1", 2));
    EXPECT_EQ(scanAll("t").size(), 1u);
}

// Ids start at 1, and the largest one has no successor: the next INSERT would overflow.
TEST_F(RowStoreTest, RowIdsOutOfRangeAreDamagedRecords) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
    const std::string good = readFile(kIndex);
    const std::string data = readFile(kData);
    for (const std::int64_t id : {kMax, std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(id);
        const std::string damaged = good + le(id) + le(0) + le(1) + le(1) + le(2);
        writeFile(kIndex, damaged);
        writeFile(kDelete, std::string(2, '\0'));
        const std::string message = "Damaged record 1 of table t: row id " + std::to_string(id) + " is out of range";
        EXPECT_EQ(refusal([] { scanAll("t"); }), message);
        // Every reader walks the table by the scan.
        const std::string error = errorObjectText(message);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run("select * from t"), error);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(run("DELETE FROM t WHERE age = 1;"), error);
        EXPECT_EQ(run("UPDATE t SET name = 'b' WHERE age = 1;"), error);
        auto fails = [&](const std::function<void()>& scan) { EXPECT_EQ(refusal(scan), message); };
        // The vacuum keeps the files as they are rather than compact a record it cannot trust.
        fails([] { PagerHandler::vacuumTable("shop", "t"); });
        EXPECT_EQ(readFile(kIndex), damaged);
        EXPECT_FALSE(std::filesystem::exists(kIndex + ".new"));
        testing::internal::CaptureStdout();
        IndexTree tree = std::make_shared<LongIndexTree>();
        fails([&] { loadAllNodesOfBtreeForPrimaryKey(tree, "shop", 3, "t"); });
        testing::internal::GetCapturedStdout();
        // The last record gives the next id, dead or alive; nothing is written.
        writeFile(kDelete, std::string("\0\1", 2));
        EXPECT_EQ(scanAll("t").size(), 1u);
        EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), error);
        EXPECT_EQ(readFile(kIndex), damaged);
        EXPECT_EQ(readFile(kData), data);
        EXPECT_EQ(readFile(kDelete), std::string("\0\1", 2));
    }
    // One below the largest: the id after it would be the largest, which no record may hold.
    writeFile(kIndex, good + le(kMax - 1) + le(0) + le(1) + le(1) + le(2));
    EXPECT_EQ(scanAll("t").size(), 1u);
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), errorObjectText("No row id left in table t"));
    EXPECT_EQ(std::filesystem::file_size(kIndex), 2u * 40);
}

// Descriptors this process holds of the table folder's files. Only those: the sanitizers'
// runtimes open and close descriptors of their own meanwhile.
std::size_t openDescriptors() {
    return descriptorsTo(std::filesystem::canonical("./db/tables/shop").string() + "/");
}

// The files stay open between statements, one descriptor each, and are let go with the files:
// the vacuum's swap replaces them, DROP TABLE removes them.
TEST_F(RowStoreTest, TableFilesStayOpenUntilTheyAreReplacedOrRemoved) {
    const std::size_t before = openDescriptors();
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
    const std::size_t open = openDescriptors();
    EXPECT_EQ(open, before + 3);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('b', 2);"), ok());
    EXPECT_EQ(openDescriptors(), open);

    ASSERT_EQ(run("DELETE FROM t WHERE name = 'b';"), ok());
    PagerHandler::vacuumTable("shop", "t");
    PagerHandler::waitForReplacedFiles();  // the swap closes the files it replaced on a thread of its own
    ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), ok());
    EXPECT_EQ(openDescriptors(), open);
    EXPECT_EQ(scanAll("t"), (std::vector<Scanned>{{0, 1, {"1", "a"}}, {1, 2, {"3", "c"}}}));
    EXPECT_EQ(readFile(kDelete), std::string(2, '\0'));

    ASSERT_EQ(run("DROP TABLE t;"), ok());
    EXPECT_EQ(openDescriptors(), before);
}

// Appends after the first trust what they remember of the files only while the files show it:
// each change from outside between two INSERTs gives what a first INSERT over the changed files
// gives. The pause lets the table folder's last change fall into an earlier clock tick, so that
// the appends before the change do remember the files.
TEST_F(RowStoreTest, ChangesFromOutsideBetweenInsertsAreSeenByTheNextInsert) {
    namespace fs = std::filesystem;
    const std::string twoRows = le(1) + le(0) + le(1) + le(1) + le(2) + le(2) + le(2) + le(3) + le(3) + le(4);
    // The two rows with the second one's id changed.
    auto lastId = [&](std::int64_t id) { return twoRows.substr(0, 40) + le(id) + twoRows.substr(48); };
    auto moveOver = [](const std::string& path, const std::string& content) {
        writeFile(path + ".other", content);
        fs::rename(path + ".other", path);
    };
    struct Case {
        const char* why;
        std::function<void()> change;
        std::string result;
        std::string index;  // the index file after the INSERT
        std::string data;
        std::string tombstones;
    } cases[] = {
        {"index removed", [] { fs::remove(kIndex); }, errorObjectText("Table t does not exist. Create it first."), "",
         "1a2b", std::string(2, '\0')},
        {"data removed", [] { fs::remove(kData); }, errorObjectText("Data file for table t does not exist."), twoRows,
         "", std::string(2, '\0')},
        {"delete file removed: made again", [] { fs::remove(kDelete); }, ok(),
         twoRows + le(3) + le(4) + le(5) + le(5) + le(6), "1a2b3c", std::string(3, '\0')},
        {"delete file replaced: the byte goes to the new one", [&] { moveOver(kDelete, std::string("\0\0\0\0", 4)); },
         ok(), twoRows + le(3) + le(4) + le(5) + le(5) + le(6), "1a2b3c", std::string(4, '\0')},
        {"index replaced by a copy with another last id",
         [&] { moveOver(kIndex, lastId(9)); }, ok(), lastId(9) + le(10) + le(4) + le(5) + le(5) + le(6), "1a2b3c",
         std::string(10, '\0')},
        {"last id rewritten in place, same size",
         [&] { writeFile(kIndex, lastId(5)); }, ok(), lastId(5) + le(6) + le(4) + le(5) + le(5) + le(6), "1a2b3c",
         std::string(6, '\0')},
        {"partial record appended to the index", [&] { writeFile(kIndex, twoRows + le(3).substr(0, 5)); }, ok(),
         twoRows + le(3) + le(4) + le(5) + le(5) + le(6), "1a2b3c", std::string(3, '\0')},
        {"data file cut short", [] { writeFile(kData, "1a"); }, ok(), twoRows + le(3) + le(2) + le(3) + le(3) + le(4),
         "1a3c", std::string(3, '\0')},
        {"data file grown", [] { writeFile(kData, "1a2bxyz"); }, ok(), twoRows + le(3) + le(7) + le(8) + le(8) + le(9),
         "1a2bxyz3c", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const std::string& path : {kIndex, kData, kDelete}) MyUtility::createFile(path, "");
        ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('a', 1);"), ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(run("INSERT INTO t (name, age) VALUES ('b', 2);"), ok());
        ASSERT_EQ(readFile(kIndex), twoRows);
        c.change();
        EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('c', 3);"), c.result);
        EXPECT_EQ(readFile(kIndex), c.index);
        EXPECT_EQ(readFile(kData), c.data);
        EXPECT_EQ(readFile(kDelete), c.tombstones);
    }
}

TEST_F(RowStoreTest, SizesThatCannotBeTakenAreErrorsNotEmptyTables) {
    EXPECT_THROW(PagerHandler::getFileSize("./db/tables/shop/none.index"), std::runtime_error);
    EXPECT_EQ(PagerHandler::getFileSize(kIndex), 0);
    std::filesystem::remove(kIndex);
    EXPECT_THROW(scanAll("t"), std::runtime_error);
    // A table the schema does not know has no records and no files are looked at.
    EXPECT_TRUE(scanAll("unknown").empty());
}

// More records than one read of ".index" takes (24-byte records, 256 KiB a read), tombstones in
// every block, and a text wider than the data window.
TEST_F(RowStoreTest, ScanReadsManyRowsAcrossChunksAndStopsOnRequest) {
    loadDatabase("shop", {{"big", {{"v", "varchar"}}}});
    constexpr int kRows = 25000;
    const std::string longText(70000, 'x');  // larger than the read window
    for (int i = 0; i < kRows; ++i) {
        auto insert = std::make_unique<InsertStatement>();
        insert->tableName = "big";
        insert->columns = {"v"};
        insert->values = {i == 2500 ? longText : std::to_string(i)};
        CommandRunner::generateInsertTableStatement(*insert);
    }
    std::string tombstones(kRows, '\0');
    for (int i = 0; i < kRows; i += 7) tombstones[static_cast<std::size_t>(i)] = '\1';
    writeFile(PagerHandler::tableFilePath("shop", "big", TableFile::tombstones), tombstones);
    std::int64_t count = 0;
    PagerHandler::scanRows("shop", "big", [&](const ScannedRecord& r) {
        EXPECT_NE(r.position % 7, 0) << r.position;
        EXPECT_EQ(r.texts[0], r.position == 2500 ? longText : std::to_string(r.position));
        EXPECT_EQ(r.rowId, r.position + 1);
        ++count;
        return true;
    });
    EXPECT_EQ(count, kRows - (kRows + 6) / 7);
    count = 0;
    PagerHandler::scanRows("shop", "big", [&](const ScannedRecord&) { return ++count < 3; });
    EXPECT_EQ(count, 3);
}

// Texts anywhere in ".data": apart by more than the read window, across its end, wider than it,
// in reverse order, empty. Every view of a record must hold its bytes for the whole visit.
TEST_F(RowStoreTest, ViewsOfARecordHoldTheirTextsWhereverTheyLie) {
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> spans = {
        {{0, 2}, {150000, 150005}},        // apart by more than the window
        {{65530, 65540}, {65540, 65550}},  // across the window's end
        {{10, 10}, {199990, 200000}},      // empty, and the last bytes
        {{5, 70005}, {3, 4}},              // wider than the window
        {{100, 103}, {50, 52}},            // reverse order
    };
    std::string index;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        index += le(static_cast<std::int64_t>(k) + 1);
        for (const auto& [start, end] : {spans[k].first, spans[k].second}) index += le(start) + le(end);
    }
    writeFile(kIndex, index);
    writeFile(kData, data);
    writeFile(kDelete, std::string(spans.size(), '\0'));

    std::size_t visited = 0;
    PagerHandler::scanRowViews("shop", "t", [&](const ScannedView& r) {
        const auto& [age, name] = spans[static_cast<std::size_t>(r.position)];
        EXPECT_EQ(r.texts.at(0), data.substr(age.first, age.second - age.first)) << "age of record " << r.position;
        EXPECT_EQ(r.texts.at(1), data.substr(name.first, name.second - name.first)) << "name of record " << r.position;
        ++visited;
        return true;
    });
    EXPECT_EQ(visited, spans.size());
    // The copying form gives the same texts.
    const std::vector<Scanned> copied = scanAll("t");
    ASSERT_EQ(copied.size(), spans.size());
    EXPECT_EQ(copied[0].texts, (std::vector<std::string>{data.substr(0, 2), data.substr(150000, 5)}));
}

}  // namespace
