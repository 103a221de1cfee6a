#include "storage/row_change.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/commit_point.h"
#include "frontdoor/dispatcher.h"
#include "storage/index_build.h"
#include "storage/index_probe.h"
#include "storage/row_store.h"
// g++ 12 sees the fixture's JSON variants through its inliner here and warns of an
// uninitialised alternative that is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "storage/table_fixture.h"
#pragma GCC diagnostic pop
#include "storage/update_marker.h"
#include "storage/vacuum.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace {

// t: id (int key), name (unique varchar), code (unique int), note; stored order code, name,
// note; records are 56 bytes.
const TableSpec kTable{"t",
                       {{"id", "int", {"primary_key"}},
                        {"name", "varchar", {"unique"}},
                        {"code", "int", {"unique"}},
                        {"note", "varchar"}}};
constexpr long R = 56;
const TableSpec kCopy{"u", kTable.columns};

class RowChangeTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        loadDatabase("shop", {kTable});
        // As at start-up: the build gives the varchar column its string tree.
        testing::internal::CaptureStdout();
        initializePrimaryIndexBtrees("", true);
        testing::internal::GetCapturedStdout();
    }
    static void insert(const std::string& name, const std::string& code, const std::string& note = "n") {
        ASSERT_EQ(run("INSERT INTO t (code, name, note) VALUES ('" + code + "', '" + name + "', '" + note + "');"),
                  successObjectText());
    }
    static std::string select(const std::string& text) {
        testing::internal::CaptureStdout();
        std::string result = run(text);
        testing::internal::GetCapturedStdout();
        return result;
    }
    static std::string file(TableFile role) { return readFile(PagerHandler::tableFilePath("shop", "t", role)); }
    static std::string bytes(std::initializer_list<int> values) {
        std::string s;
        for (int v : values) s += static_cast<char>(v);
        return s;
    }
    static Longs ids() { return treeKeys<long>("shop", "t", "id"); }
    static Texts names() { return treeKeys<std::string>("shop", "t", "name"); }
    static Longs codes() { return treeKeys<long>("shop", "t", "code"); }
};

TEST_F(RowChangeTest, DeleteWithoutWhereTombstonesEveryLiveRowAndEmptiesEveryTree) {
    insert("ann", "10");
    insert("bob", "20");
    insert("cy", "30");
    writeFile(PagerHandler::tableFilePath("shop", "t", TableFile::tombstones), bytes({0, 1, 0}));  // bob already gone

    EXPECT_EQ(run("DELETE FROM t;"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({1, 1, 1}));
    EXPECT_EQ(file(TableFile::index).size(), 3u * R);  // nothing is rewritten
    EXPECT_EQ(select("select * from t"), "[]");
    // bob's keys stay: a dead row is not visited. The live rows' keys are gone from every tree.
    EXPECT_EQ(ids(), (Longs{{2, R}}));
    EXPECT_EQ(names(), (Texts{{"bob", R}}));
    EXPECT_EQ(codes(), (Longs{{20, R}}));
}

TEST_F(RowChangeTest, DeleteWithWhereTouchesOnlyMatchingRows) {
    insert("ann", "10");
    insert("bob", "20");
    insert("cy", "30");
    EXPECT_EQ(run("DELETE FROM t WHERE name = 'nobody';"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({0, 0, 0}));

    EXPECT_EQ(run("DELETE FROM t WHERE code > 15 AND id != 3;"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({0, 1, 0}));
    EXPECT_EQ(select("select name from t"), "[{\"name\":\"ann\"},{\"name\":\"cy\"}]");
    EXPECT_EQ(ids(), (Longs{{1, 0}, {3, 2 * R}}));
    EXPECT_EQ(names(), (Texts{{"ann", 0}, {"cy", 2 * R}}));
    EXPECT_EQ(codes(), (Longs{{10, 0}, {30, 2 * R}}));
}

// INSERT does not refuse a repeated unique value; the tree then locates the newest row. The key
// stays while any row holds it, whichever of the two goes first, and goes with the last.
TEST_F(RowChangeTest, ARepeatedUniqueValueStaysWhileARowHoldsIt) {
    const auto keysOf = [](const auto& pairs) {
        std::vector<std::decay_t<decltype(pairs[0].first)>> keys;
        for (const auto& pair : pairs) keys.push_back(pair.first);
        return keys;
    };
    for (const std::size_t goesFirst : {0, 1}) {  // the older, then the newer
        SCOPED_TRACE(goesFirst);
        EXPECT_EQ(run("DELETE FROM t;"), successObjectText());
        insert("bob", "7");
        insert("bob", "7");
        const long newer = ids().back().second;
        ASSERT_EQ(names(), (Texts{{"bob", newer}}));

        EXPECT_EQ(run("DELETE FROM t WHERE id = " + std::to_string(ids()[goesFirst].first) + ";"),
                  successObjectText());
        EXPECT_EQ(keysOf(names()), std::vector<std::string>{"bob"});
        EXPECT_EQ(keysOf(codes()), std::vector<long>{7});
        EXPECT_EQ(ids().size(), 1u);

        EXPECT_EQ(run("DELETE FROM t WHERE name = 'bob';"), successObjectText());
        EXPECT_EQ(names(), Texts{});
        EXPECT_EQ(codes(), Longs{});
        EXPECT_EQ(ids(), Longs{});
    }
}

TEST_F(RowChangeTest, AWhereErrorOnTheThirdRowKeepsWhatTheFirstTwoGot) {
    insert("ann", "7");
    insert("bob", "8");
    insert("cy", "99999999999999999999");  // numeric-looking, out of range: the test fails
    insert("dan", "9");

    EXPECT_EQ(run("DELETE FROM t WHERE code > 5;"), errorObjectText("stoll"));
    EXPECT_EQ(file(TableFile::tombstones), bytes({1, 1, 0, 0}));
    EXPECT_EQ(names(), (Texts{{"cy", 2 * R}, {"dan", 3 * R}}));

    writeFile(PagerHandler::tableFilePath("shop", "t", TableFile::tombstones), bytes({0, 0, 0, 1}));
    EXPECT_EQ(run("UPDATE t SET note = 'x' WHERE code > 5;"), errorObjectText("stoll"));
    // ann and bob moved to ids 5 and 6; cy is untouched.
    EXPECT_EQ(file(TableFile::tombstones), bytes({1, 1, 0, 1, 0, 0}));
    EXPECT_EQ(select("select id, note from t where id > 2"),
              "[{\"id\":\"3\",\"note\":\"n\"},{\"id\":\"5\",\"note\":\"x\"},{\"id\":\"6\",\"note\":\"x\"}]");
}

TEST_F(RowChangeTest, FilesThatCannotBeOpenedChangeNothing) {
    insert("ann", "10");
    struct Case {
        TableFile missing;
        std::string deleteText;
        std::string updateText;
    };
    const std::vector<Case> cases = {
        {TableFile::data, "Failed to open data file", "Failed to open table files"},
        {TableFile::index, "Failed to open index file", "Failed to open table files"},
        {TableFile::tombstones, "Failed to open delete file", "Failed to open table files"},
    };
    for (const Case& c : cases) {
        const std::string path = PagerHandler::tableFilePath("shop", "t", c.missing);
        SCOPED_TRACE(path);
        const std::string saved = readFile(path);
        std::filesystem::remove(path);
        EXPECT_EQ(run("DELETE FROM t;"), errorObjectText(c.deleteText));
        EXPECT_EQ(run("UPDATE t SET note = 'x' WHERE id = 1;"), errorObjectText(c.updateText));
        writeFile(path, saved);
    }
    EXPECT_EQ(file(TableFile::tombstones), bytes({0}));
    EXPECT_EQ(file(TableFile::index).size(), static_cast<std::size_t>(R));
    EXPECT_EQ(names(), (Texts{{"ann", 0}}));
}

// A tombstone that does not reach the file is a failure: the row is still live.
TEST_F(RowChangeTest, AFailedTombstoneWriteIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    insert("ann", "10");
    const std::string path = PagerHandler::tableFilePath("shop", "t", TableFile::tombstones);
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/full", path);  // reads zeros, refuses writes
    const std::string failure = errorObjectText("Failed to write tombstone byte to delete file: " + path);
    EXPECT_EQ(run("DELETE FROM t;"), failure);
    EXPECT_EQ(run("UPDATE t SET note = 'x' WHERE id = 1;"), failure);
    EXPECT_EQ(names(), (Texts{{"ann", 0}}));
    EXPECT_EQ(file(TableFile::index).size(), static_cast<std::size_t>(R));
}

// DROP takes the table's trees with it. Should a tree stay registered for a column that a table
// of the same name lacks, DELETE and UPDATE skip it rather than fail after their tombstone.
TEST_F(RowChangeTest, DeleteSkipsTreesLeftByADroppedTableOfTheSameName) {
    insert("ann", "10");
    ASSERT_EQ(run("DROP TABLE t"), successObjectText());
    EXPECT_EQ(findTableIndexes("shop", "t"), nullptr);
    dbBtrees["shop"]["t"]["name"] = IndexEntry{std::make_shared<StringIndexTree>(), 0};
    testing::internal::CaptureStdout();
    ASSERT_EQ(run("CREATE TABLE t (id INT PRIMARY KEY, sku VARCHAR(10) UNIQUE)"), successObjectText());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(run("INSERT INTO t (sku) VALUES ('a1');"), successObjectText());
    ASSERT_EQ(run("INSERT INTO t (sku) VALUES ('b2');"), successObjectText());

    EXPECT_EQ(run("DELETE FROM t WHERE sku = 'a1';"), successObjectText());
    EXPECT_EQ(run("UPDATE t SET sku = 'c3' WHERE id = 2;"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({1, 1, 0}));
    EXPECT_EQ(select("select * from t"), "[{\"id\":\"3\",\"sku\":\"c3\"}]");
    EXPECT_EQ(treeKeys<std::string>("shop", "t", "sku"), (Texts{{"c3", 2 * 24}}));
}

TEST_F(RowChangeTest, UpdateTombstonesAndAppendsUnderTheNextId) {
    insert("ann", "10");
    insert("bob", "20");
    insert("cy", "30");
    const std::string dataBefore = file(TableFile::data);

    EXPECT_EQ(run("UPDATE t SET name = 'x' WHERE id = 2;"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({0, 1, 0, 0}));
    const std::string index = file(TableFile::index);
    ASSERT_EQ(index.size(), 4u * R);
    EXPECT_EQ(index[3 * R], 4);  // row id 4, little-endian
    // Texts in stored order code, name, note, like INSERT.
    EXPECT_EQ(file(TableFile::data), dataBefore + "20xn");
    EXPECT_EQ(select("select * from t where name = 'x'"),
              "[{\"id\":\"4\",\"name\":\"x\",\"code\":\"20\",\"note\":\"n\"}]");
    EXPECT_EQ(select("select id from t"), "[{\"id\":\"1\"},{\"id\":\"3\"},{\"id\":\"4\"}]");
    EXPECT_EQ(ids(), (Longs{{1, 0}, {3, 2 * R}, {4, 3 * R}}));
    EXPECT_EQ(names(), (Texts{{"ann", 0}, {"cy", 2 * R}, {"x", 3 * R}}));
    EXPECT_EQ(codes(), (Longs{{10, 0}, {20, 3 * R}, {30, 2 * R}}));
}

TEST_F(RowChangeTest, TwoUpdatesOfOneRowGiveItTwoNewIdsInTurn) {
    insert("ann", "10");
    insert("bob", "20");
    EXPECT_EQ(run("UPDATE t SET code = 21 WHERE name = 'bob';"), successObjectText());
    EXPECT_EQ(run("UPDATE t SET code = 22, note = ident, code = 23 WHERE name = 'bob';"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({0, 1, 1, 0}));
    // A later assignment to one column wins; an identifier value is stored as its text.
    EXPECT_EQ(select("select * from t where name = 'bob'"),
              "[{\"id\":\"4\",\"name\":\"bob\",\"code\":\"23\",\"note\":\"ident\"}]");
    EXPECT_EQ(codes(), (Longs{{10, 0}, {23, 3 * R}}));
    EXPECT_EQ(names(), (Texts{{"ann", 0}, {"bob", 3 * R}}));
    EXPECT_EQ(ids(), (Longs{{1, 0}, {4, 3 * R}}));

    // Unknown columns only: the row still moves, its texts unchanged.
    EXPECT_EQ(run("UPDATE t SET nope = 1 WHERE id = 1;"), successObjectText());
    EXPECT_EQ(select("select * from t where name = 'ann'"),
              "[{\"id\":\"5\",\"name\":\"ann\",\"code\":\"10\",\"note\":\"n\"}]");
}

// A process that died inside UPDATE left its marker: bob's new version (record 3) may be
// whole or not. The next start tombstones an old record only behind a whole new one.
TEST_F(RowChangeTest, TheNextStartSettlesAnInterruptedUpdate) {
    const std::string marker = PagerHandler::updateMarkerPath("shop", "t");
    struct Case {
        const char* why;
        std::string marker;
        std::string indexTail;  // bytes past record 3
        std::string tombstones;
    };
    const std::vector<Case> cases = {
        {"the new version is whole: the old one goes", "1 3\n", "", bytes({0, 1, 0, 0})},
        {"the new version is cut short: the old one stays", "1 3\n0 4\n", std::string(30, '\7'), bytes({0, 1, 0, 0})},
        {"a line cut short was written before its pair", "1 3\n0 4", "", bytes({0, 1, 0, 0})},
        {"a pair already settled", "2 3\n", "", bytes({0, 0, 1, 0})},
        {"an empty marker", "", "", bytes({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        loadDatabase("shop", {kTable});
        insert("ann", "10");
        insert("bob", "20");
        insert("cy", "30");
        insert("bob", "21");
        writeFile(PagerHandler::tableFilePath("shop", "t", TableFile::index), file(TableFile::index) + c.indexTail);
        if (c.why == cases[3].why)
            writeFile(PagerHandler::tableFilePath("shop", "t", TableFile::tombstones), bytes({0, 0, 1, 0}));
        writeFile(marker, c.marker);
        PagerHandler::finishInterruptedUpdate("shop", "t");
        EXPECT_EQ(file(TableFile::tombstones), c.tombstones);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }

    // The vacuum settles the marker before it moves any record.
    writeFile(marker, "1 3\n");
    PagerHandler::vacuumTable("shop", "t");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(select("select name, code from t"),
              "[{\"name\":\"ann\",\"code\":\"10\"},{\"name\":\"cy\",\"code\":\"30\"},"
              "{\"name\":\"bob\",\"code\":\"21\"}]");

    // A marker that names no pair is left for a person to look at, and nothing is changed; so
    // is the marker of a table whose columns are unknown.
    const std::string index = file(TableFile::index);
    for (const char* damaged : {"x 3\n", "3 1\n", "1\n", "-1 3\n", "1 3 \n", " 1 3\n"}) {
        SCOPED_TRACE(damaged);
        writeFile(marker, damaged);
        EXPECT_EQ(run("UPDATE t SET note = 'x' WHERE id = 1;"), errorObjectText("Damaged update marker " + marker));
        EXPECT_EQ(file(TableFile::index), index);
        EXPECT_EQ(readFile(marker), damaged);
    }
    globalTableCache["shop"].erase("t");
    writeFile(marker, "0 1\n");
    PagerHandler::finishInterruptedUpdate("shop", "t");
    EXPECT_EQ(readFile(marker), "0 1\n");
}

// INSERT's commit point comes after its texts and before its record, so that a command still
// recorded has left no row; UPDATE and DELETE reach none, so that a replay finishes them.
TEST_F(RowChangeTest, OnlyInsertReachesTheCommitPointJustBeforeItsRecord) {
    static std::vector<std::pair<std::size_t, std::size_t>> reached;  // (.index, .data) sizes then
    const auto arm = [] {
        CommitPoint::arm([] {
            reached.emplace_back(file(TableFile::index).size(), file(TableFile::data).size());
            return true;
        });
    };
    insert("ann", "10");
    arm();
    insert("bob", "20");
    // bob's texts "20bob" and "n" are in; his record is not.
    EXPECT_EQ(reached, (std::vector<std::pair<std::size_t, std::size_t>>{{R, 12}}));
    for (const char* text : {"UPDATE t SET note = 'x' WHERE id = 2;", "DELETE FROM t WHERE id = 1;"}) {
        arm();
        EXPECT_EQ(run(text), successObjectText()) << text;
    }
    CommitPoint::disarm();
    EXPECT_EQ(reached.size(), 1u);
}

// A commit point whose hook cannot clear the command's record stops the INSERT there: it passes
// the dispatcher as CommitPoint::Missed, no row counts (its texts are cut away again), and its
// keys are in no tree; the next INSERT goes on from the files as they were.
TEST_F(RowChangeTest, AnInsertWhoseCommitPointFailsLeavesNoRow) {
    insert("ann", "10");
    const std::string index = file(TableFile::index);
    const std::string data = file(TableFile::data);
    CommitPoint::arm([] { return false; });
    EXPECT_THROW(run("INSERT INTO t (code, name, note) VALUES ('20', 'bob', 'n');"), CommitPoint::Missed);
    EXPECT_EQ(file(TableFile::index), index);
    EXPECT_EQ(file(TableFile::data), data);
    EXPECT_EQ(ids(), (Longs{{1, 0}}));
    EXPECT_EQ(names(), (Texts{{"ann", 0}}));
    insert("bob", "20");
    EXPECT_EQ(ids(), (Longs{{1, 0}, {2, R}}));
    EXPECT_EQ(select("select name from t"), "[{\"name\":\"ann\"},{\"name\":\"bob\"}]");
}

// An UPDATE whose tombstone and cut both failed leaves its pair in the marker and both versions
// in the trees (here: bob's record 1, its new version record 2). The next UPDATE settles the
// pair before it scans, and the trees then hold the live rows' keys only.
TEST_F(RowChangeTest, AnUpdateThatSettlesAnEarlierPairLeavesTheTreesToTheLiveRows) {
    insert("ann", "10");
    insert("bob", "20");
    insert("bob", "21");
    writeFile(PagerHandler::updateMarkerPath("shop", "t"), "1 2\n");

    EXPECT_EQ(run("UPDATE t SET note = 'x' WHERE id = 99;"), successObjectText());
    EXPECT_EQ(file(TableFile::tombstones), bytes({0, 1, 0}));
    EXPECT_EQ(ids(), (Longs{{1, 0}, {3, 2 * R}}));
    EXPECT_EQ(codes(), (Longs{{10, 0}, {21, 2 * R}}));
    EXPECT_EQ(names(), (Texts{{"ann", 0}, {"bob", 2 * R}}));
    EXPECT_EQ(run("DELETE FROM t WHERE id = 3;"), successObjectText());
    EXPECT_EQ(names(), (Texts{{"ann", 0}}));
}

// A row whose new version cannot be appended keeps its old one, keys included; the rows
// before it stay updated.
TEST_F(RowChangeTest, AnUpdateWhoseAppendFailsKeepsTheOldVersion) {
    insert("ann", "10");
    insert("bob", "20");
    const std::string note(300, 'x');
    std::string result;
    {
        FileSizeLimit limit(400);  // ann's new texts fit (317 bytes), bob's do not
        result = run("UPDATE t SET note = '" + note + "' WHERE id > 0;");
    }
    EXPECT_EQ(result, errorObjectText("Failed to write column data to data file"));
    // bob's failed append got as far as its own live byte, past the records.
    EXPECT_EQ(file(TableFile::tombstones), bytes({1, 0, 0, 0}));
    EXPECT_EQ(file(TableFile::index).size(), 3u * R);
    EXPECT_EQ(file(TableFile::data).size(), 12u + 305u);
    EXPECT_EQ(select("select id, name from t"), "[{\"id\":\"2\",\"name\":\"bob\"},{\"id\":\"3\",\"name\":\"ann\"}]");
    EXPECT_EQ(names(), (Texts{{"ann", 2 * R}, {"bob", R}}));
    EXPECT_EQ(ids(), (Longs{{2, R}, {3, 2 * R}}));
    EXPECT_FALSE(std::filesystem::exists(PagerHandler::updateMarkerPath("shop", "t")));

    // A table of key columns only: its new version has no cells to append.
    loadDatabase("shop", {{"k", {{"id", "int", {"primary_key"}}}}});
    writeFile(PagerHandler::tableFilePath("shop", "k", TableFile::index), std::string("\1\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(run("UPDATE k SET x = 1 WHERE id = 1;"), errorObjectText("Cannot insert empty row data"));
    EXPECT_EQ(select("select * from k"), "[{\"id\":\"1\"}]");
}

// The changed rows are written a batch at a time: a statement over several batches must leave
// the files and trees that appending each new version and then tombstoning its old record
// gives, as u is built here by INSERT and DELETE. Notes of every length up to 6, the empty
// one included; rows 3 and 400 stay.
TEST_F(RowChangeTest, AnUpdateOverSeveralBatchesEndsAsRowByRowAppendsWould) {
    loadDatabase("shop", {kTable, kCopy});
    testing::internal::CaptureStdout();
    initializePrimaryIndexBtrees("", true);
    testing::internal::GetCapturedStdout();
    constexpr int kRowsHere = 700;
    auto insertInto = [](const char* table, int i, const std::string& note) {
        ASSERT_EQ(run(std::string("INSERT INTO ") + table + " (code, name, note) VALUES ('" + std::to_string(i) +
                      "', 'r" + std::to_string(i) + "', '" + note + "');"),
                  successObjectText());
    };
    for (int i = 0; i < kRowsHere; ++i)
        for (const char* table : {"t", "u"}) insertInto(table, i, std::string(static_cast<std::size_t>(i % 7), 'n'));

    const char* where = " WHERE code != 3 AND code != 400";
    ASSERT_EQ(run(std::string("UPDATE t SET note = 'moved', code = 5") + where + ";"), successObjectText());
    for (int i = 0; i < kRowsHere; ++i)
        if (i != 3 && i != 400) {
            ASSERT_EQ(run("INSERT INTO u (code, name, note) VALUES ('5', 'r" + std::to_string(i) + "', 'moved');"),
                      successObjectText());
        }
    ASSERT_EQ(run(std::string("DELETE FROM u") + where + " AND id <= " + std::to_string(kRowsHere) + ";"),
              successObjectText());

    for (const TableFile role : kTableFiles) {
        SCOPED_TRACE(PagerHandler::tableFilePath("shop", "u", role));
        EXPECT_EQ(file(role), readFile(PagerHandler::tableFilePath("shop", "u", role)));
    }
    EXPECT_EQ(ids(), (treeKeys<long>("shop", "u", "id")));
    EXPECT_EQ(names(), (treeKeys<std::string>("shop", "u", "name")));
    EXPECT_EQ(codes(), (treeKeys<long>("shop", "u", "code")));
    EXPECT_EQ(ids().size(), static_cast<std::size_t>(kRowsHere));
    EXPECT_FALSE(std::filesystem::exists(PagerHandler::updateMarkerPath("shop", "t")));
}

// An append that fails inside a batch keeps the rows before the failing one updated and leaves
// nothing of it or of the rows after it, whichever write failed.
TEST_F(RowChangeTest, AnAppendFailingInsideABatchKeepsTheRowsBeforeIt) {
    // Rows ann..eve, 5 records (280 bytes), texts "10ann" "20bob" "30cy" "40dan" "50eve" plus
    // note "n" each: 29 bytes.
    const std::string wide(300, 'x');
    struct Case {
        const char* why;
        std::string note;   // set on every row
        rlim_t limit;       // ann's and bob's new versions fit, cy's does not
        const char* failure;
        std::size_t dataSize;
    };
    const std::vector<Case> cases = {
        {"the texts", wide, 29 + 2 * 305 + 100, "Failed to write column data to data file", 29 + 2 * 305},
        {"a record's pairs", "x", 7 * R + 20, "Failed to write index entry", 29 + 2 * 6},
        {"a record's row id", "x", 7 * R + 4, "Failed to write row ID to index file", 29 + 2 * 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        loadDatabase("shop", {kTable});
        testing::internal::CaptureStdout();
        initializePrimaryIndexBtrees("", true);
        testing::internal::GetCapturedStdout();
        for (const auto& [name, code] : std::vector<std::pair<const char*, const char*>>{
                 {"ann", "10"}, {"bob", "20"}, {"cy", "30"}, {"dan", "40"}, {"eve", "50"}})
            insert(name, code);
        std::string result;
        {
            FileSizeLimit limit(c.limit);
            result = run("UPDATE t SET note = '" + c.note + "' WHERE id > 0;");
        }
        EXPECT_EQ(result, errorObjectText(c.failure));
        EXPECT_EQ(file(TableFile::index).size(), 7u * R);
        EXPECT_EQ(file(TableFile::data).size(), c.dataSize);
        // The live bytes of the batch's new versions may all have been written: they lie past
        // the records, 0 as the bytes past the last record are.
        const std::string tombstones = file(TableFile::tombstones);
        EXPECT_EQ(tombstones.substr(0, 7), bytes({1, 1, 0, 0, 0, 0, 0}));
        EXPECT_EQ(tombstones.find('\1', 7), std::string::npos);
        EXPECT_EQ(select("select id, name from t"),
                  "[{\"id\":\"3\",\"name\":\"cy\"},{\"id\":\"4\",\"name\":\"dan\"},{\"id\":\"5\",\"name\":\"eve\"},"
                  "{\"id\":\"6\",\"name\":\"ann\"},{\"id\":\"7\",\"name\":\"bob\"}]");
        EXPECT_EQ(ids(), (Longs{{3, 2 * R}, {4, 3 * R}, {5, 4 * R}, {6, 5 * R}, {7, 6 * R}}));
        EXPECT_EQ(names(), (Texts{{"ann", 5 * R}, {"bob", 6 * R}, {"cy", 2 * R}, {"dan", 3 * R}, {"eve", 4 * R}}));
        EXPECT_FALSE(std::filesystem::exists(PagerHandler::updateMarkerPath("shop", "t")));
    }
}

TEST_F(RowChangeTest, UpdateRefusalsComeBeforeAnyChange) {
    insert("ann", "10");
    EXPECT_EQ(run("UPDATE t SET id = 5 WHERE id = 1;"), errorObjectText("UPDATE of PRIMARY KEY is not allowed"));
    EXPECT_EQ(run("UPDATE t SET name = 'a', id = 5 WHERE id = 1;"),
              errorObjectText("UPDATE of PRIMARY KEY is not allowed"));
    EXPECT_EQ(run("UPDATE nope SET a = 1 WHERE id = 1;"), errorObjectText("Failed to open table files"));
    currentDatabase = "";
    EXPECT_EQ(run("UPDATE t SET name = 'x' WHERE id = 1;"), errorObjectText("No database selected"));
    currentDatabase = "shop";
    EXPECT_EQ(file(TableFile::tombstones), bytes({0}));
    EXPECT_EQ(file(TableFile::index).size(), static_cast<std::size_t>(R));
}

}  // namespace
