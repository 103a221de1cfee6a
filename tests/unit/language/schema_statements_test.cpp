#include <gtest/gtest.h>

#include "frontdoor/dispatcher.h"
#include "storage/index_probe.h"
// g++ 12 sees the fixture's JSON variants through its inliner here and warns of an
// uninitialised alternative that is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "storage/table_fixture.h"
#pragma GCC diagnostic pop
#include "support/files.h"

namespace {

const TableSpec kItems{"items", {{"id", "int", {"primary_key"}}, {"sku", "int", {"unique"}}}};

// Two databases on disk, "shop" loaded and selected.
class UseTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        writeDatabase("depot", {kItems});
        loadDatabase("shop", {kItems});
    }
    static std::string quiet(const std::string& sql) {
        testing::internal::CaptureStdout();
        std::string result = run(sql);
        testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(UseTest, RefusedUseLeavesEverythingAsItWas) {
    struct Case {
        const char* why;
        std::string sql;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no closing semicolon", "USE depot", "Parse error: Expected ';' after USE statement"},
        {"no such catalog", "USE nowhere;", "Database does not exist: nowhere"},
        {"no name", "USE ;", "Parse error: Expected database name after USE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql), errorObjectText(c.text)) << c.why;
        EXPECT_EQ(currentDatabase, "shop") << c.why;
        EXPECT_NE(findTableSchema("shop", "items"), nullptr) << c.why;
        EXPECT_NE(findColumnIndex("shop", "items", "id"), nullptr) << c.why;
        EXPECT_EQ(globalJsonCache.count("shop"), 1u) << c.why;
        EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"shop\"}") << c.why;
    }
}

TEST_F(UseTest, UseReloadsTheCachesAndBuildsTheTreesFromTheFiles) {
    quiet("USE depot;");
    EXPECT_EQ(run("INSERT INTO items (sku) VALUES (70);"), successObjectText());
    EXPECT_EQ(run("INSERT INTO items (sku) VALUES (50);"), successObjectText());
    quiet("USE shop;");
    EXPECT_EQ(findTableSchema("depot", "items"), nullptr);
    EXPECT_EQ(findTableIndexes("depot", "items"), nullptr);

    // Back in depot, the trees hold the rows at once, not only those inserted after USE.
    EXPECT_EQ(quiet("USE depot;"), successObjectText());
    EXPECT_EQ(currentDatabase, "depot");
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"depot\"}");
    EXPECT_EQ(findTableSchema("shop", "items"), nullptr);
    EXPECT_EQ(treeKeys<long>("depot", "items", "id"), (Longs{{1, 0}, {2, 24}}));
    EXPECT_EQ(treeKeys<long>("depot", "items", "sku"), (Longs{{50, 24}, {70, 0}}));
    EXPECT_EQ(findColumnIndex("depot", "items", "id")->second, 2);
}

TEST_F(UseTest, UseSkipsATableWithoutItsFilesWithOneLine) {
    writeDatabase("depot", {kItems, {"boxes", {{"id", "int", {"primary_key"}}, {"size", "int"}}}});
    std::filesystem::remove("./db/tables/depot/items.index");
    testing::internal::CaptureStderr();
    EXPECT_EQ(quiet("USE depot;"), successObjectText());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Index build skipped table items of database depot: its file ./db/tables/depot/items.index is "
              "missing\n");
    EXPECT_EQ(currentDatabase, "depot");
    // The other table is built; the broken one keeps its entry, so that DROP TABLE can remove it.
    EXPECT_NE(findColumnIndex("depot", "boxes", "id"), nullptr);
    EXPECT_EQ(findTableIndexes("depot", "items"), nullptr);
    EXPECT_EQ(run("DROP TABLE items"), successObjectText());
    EXPECT_FALSE(MyUtility::checkIfTableExist("items").first);
    EXPECT_FALSE(std::filesystem::exists("./db/tables/depot/items.data"));
    // dbMutex was released: the next statement can take it.
    EXPECT_EQ(quiet("USE shop;"), successObjectText());
}

}  // namespace
