#include "storage/index_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "frontdoor/dispatcher.h"
#include "storage/index_probe.h"
#include "storage/row_store.h"
#include "storage/table_fixture.h"
#include "support/files.h"
#include "support/refusal.h"

namespace {

std::string le(std::int64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    return bytes;
}

// t: id (int key), name (unique varchar), code (unique int). Records are 40 bytes.
const TableSpec kTable{"t",
                       {{"id", "int", {"primary_key"}},
                        {"name", "varchar", {"unique"}},
                        {"code", "int", {"unique"}}}};

class IndexBuildTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        loadDatabase("shop", {kTable});
    }
    static void insert(const std::string& name, const std::string& code) {
        ASSERT_EQ(run("INSERT INTO t (code, name) VALUES ('" + code + "', '" + name + "');"), successObjectText());
    }
    // The build as start-up runs it, with what it prints.
    static std::pair<std::string, std::string> build() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        initializePrimaryIndexBtrees("abcd", true);
        std::string err = testing::internal::GetCapturedStderr();
        return {testing::internal::GetCapturedStdout(), err};
    }
};

TEST_F(IndexBuildTest, RebuildsKeyAndUniqueTreesFromTheFiles) {
    insert("bob", "30");
    insert("amy", "10");
    insert("cal", "20");
    dbBtrees.clear();  // as after a restart: nothing in the trees but what the build reads

    const auto [out, err] = build();
    EXPECT_EQ(out,
              "index file size is 120\nTotal No Of rows 3\n"
              "for unique columns name1\n\n"
              "for unique columns code1\n\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(treeKeys<long>("shop", "t", "id"), (Longs{{1, 0}, {2, 40}, {3, 80}}));
    EXPECT_EQ(treeKeys<std::string>("shop", "t", "name"), (Texts{{"amy", 40}, {"bob", 0}, {"cal", 80}}));
    EXPECT_EQ(treeKeys<long>("shop", "t", "code"), (Longs{{10, 40}, {20, 80}, {30, 0}}));
    EXPECT_EQ(findColumnIndex("shop", "t", "id")->second, 3);  // the catalog column count
}

TEST_F(IndexBuildTest, UnreadableIntegersGoUnderZeroAndTheLaterDuplicateWins) {
    insert("a", "12abc");  // the digits before the text count
    insert("b", "abc");
    insert("c", "");
    insert("d", "12");  // same key as the first row: its record replaces it
    const auto [out, err] = build();
    EXPECT_EQ(err, "erro at dataFileRead\nstoll\nerro at dataFileRead\nstoll\n");
    EXPECT_EQ(treeKeys<long>("shop", "t", "code"), (Longs{{0, 80}, {12, 120}}));
}

TEST_F(IndexBuildTest, TombstonedRowsGetNoKey) {
    insert("bob", "1");
    insert("amy", "2");
    writeFile("./db/tables/shop/t.delete", std::string("\x01\x00", 2));
    build();
    EXPECT_EQ(treeKeys<long>("shop", "t", "id"), (Longs{{2, 40}}));
    EXPECT_EQ(treeKeys<std::string>("shop", "t", "name"), (Texts{{"amy", 40}}));
}

TEST_F(IndexBuildTest, OnlyTheNamedRelationalTableIsBuilt) {
    insert("bob", "1");
    dbBtrees.clear();
    // An HFT table of the same name in another cached database is never indexed.
    globalTableCache["ticks"]["t"] = globalTableCache["shop"]["t"];
    globalTableCache["ticks"]["t"].symbol = "5";
    testing::internal::CaptureStdout();
    initializePrimaryIndexBtrees("t", false);
    initializePrimaryIndexBtrees("other", false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(treeKeys<long>("shop", "t", "id"), (Longs{{1, 0}}));
    EXPECT_EQ(findTableIndexes("ticks", "t"), nullptr);
}

TEST_F(IndexBuildTest, AnUnreadableTableIsSkippedWithOneLineAtStartUp) {
    const TableSpec other{"u", {{"id", "int", {"primary_key"}}, {"x", "int"}}};
    globalTableCache.clear();
    loadDatabase("shop", {kTable, other});
    insert("bob", "1");
    ASSERT_EQ(run("INSERT INTO u (x) VALUES (5);"), successObjectText());
    std::filesystem::remove("./db/tables/shop/t.index");

    // Start-up: t loses its placeholder trees and is named on one line; u is built.
    const auto [out, err] = build();
    EXPECT_EQ(err, "Index build skipped table t of database shop: its file ./db/tables/shop/t.index is missing\n");
    EXPECT_EQ(findTableIndexes("shop", "t"), nullptr);
    EXPECT_EQ(treeKeys<long>("shop", "u", "id"), (Longs{{1, 0}}));

    // A damaged record fails the scan: the same.
    writeFile("./db/tables/shop/t.index", le(1) + le(0) + le(1) + le(1) + le(99));
    EXPECT_EQ(build().second, "Index build skipped table t of database shop: Damaged record 0 of table t: column "
                              "name spans bytes 1 to 99 of a 4-byte data file\n");
    EXPECT_EQ(findTableIndexes("shop", "t"), nullptr);

    // One named table (CREATE TABLE's build) still fails with the loader's error.
    std::filesystem::remove("./db/tables/shop/t.index");
    testing::internal::CaptureStdout();
    EXPECT_EQ(refusal([] { initializePrimaryIndexBtrees("t", false); }), "the table does not exist");
    testing::internal::GetCapturedStdout();
}

TEST_F(CatalogTest, VarcharKeyAndOddUniqueTypesGetNoTree) {
    loadDatabase("shop", {{"t", {{"code", "varchar", {"primary_key"}}, {"at", "double", {"unique"}}}}});
    ASSERT_NE(findColumnIndex("shop", "t", "code"), nullptr);  // the loader's placeholder
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    initializePrimaryIndexBtrees("abcd", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported primary key type: varchar for column: code\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(findColumnIndex("shop", "t", "code"), nullptr);
    EXPECT_EQ(findColumnIndex("shop", "t", "at"), nullptr);
}

}  // namespace
