#include "storage/statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "storage/index_build.h"
#include "storage/row_store.h"
#include "storage/table_fixture.h"

namespace {

// Database "shop": t has a key, a unique int v, a unique varchar name and a plain note;
// plain has no index at all. Rows go in through INSERT, which feeds the trees.
class StatisticsTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        loadDatabase("shop", {{"t", {{"id", "int", {"primary_key"}},
                                     {"v", "int", {"unique"}},
                                     {"name", "varchar", {"unique"}},
                                     {"note", "varchar"}}},
                              {"plain", {{"x", "int"}}}});
        ASSERT_EQ(currentDatabase, "shop");
        // As at start-up: the loader leaves placeholders, the build makes the real trees.
        testing::internal::CaptureStdout();
        initializePrimaryIndexBtrees("", true);
        testing::internal::GetCapturedStdout();
    }

    static void insert(const std::string& v, const std::string& name) {
        auto statement = std::make_unique<InsertStatement>();
        statement->tableName = "t";
        statement->columns = {"v", "name", "note"};
        statement->values = {v, name, "n"};
        CommandRunner::generateInsertTableStatement(*statement);
    }

    // The keys 10, 20, 30, 45 under v; names with a repeat ("bo" twice) and case differences.
    static void addRows() {
        insert("10", "al");
        insert("20", "bo");
        insert("30", "Bo");
        insert("45", "bo");
    }

    // Statistics over a tree registered by hand under table k, column v.
    static std::string overKeys(const std::vector<long>& keys, const std::string& function) {
        auto tree = std::make_shared<LongIndexTree>();
        for (long key : keys) tree->insert(key, IndexNode{});
        dbBtrees["shop"]["k"]["v"] = IndexEntry{tree, 1};
        auto statement = std::make_unique<StatisticsStatement>();
        statement->tableName = "k";
        statement->columnName = "v";
        statement->function = function;
        return PagerHandler::ExecStatStat(*statement);
    }

    static std::string error(const std::string& message) { return errorObjectText(message); }

    // Each command text in turn through the dispatcher, with the result it must give.
    static void expectResults(const std::vector<std::pair<std::string, std::string>>& cases) {
        for (const auto& [text, result] : cases) EXPECT_EQ(run(text), result) << text;
    }
};

TEST_F(StatisticsTest, IntegerTreeWithAndWithoutWhere) {
    addRows();
    expectResults({
        {"statistics mean from t on v", "MEAN(v) = 26.25  [count=4, sum=105]"},
        {"statistics max from t on v", "MAX(v) = 45"},
        {"statistics min from t on v", "MIN(v) = 10"},
        {"statistics count from t on v", "COUNT(v) = 4"},
        {"statistics count from t on v where v > 15", "COUNT(v) = 3"},
        {"statistics mean from t on v where v > 15", "MEAN(v) = 31.6667  [count=3, sum=95]"},
        {"statistics min from t on v where v > 15 and v < 40", "MIN(v) = 20"},
        {"statistics max from t on v where v = '30' or v = 10", "MAX(v) = 30"},
        // The key column's keys are the row ids 1 to 4.
        {"statistics mean from t on id", "MEAN(id) = 2.5  [count=4, sum=10]"},
        {"statistics mean from t on v where v > 100", "No data found in column 'v'"},
        {"statistics count from t on v where v > 100", "No data found in column 'v'"},
        // The row holds only the asked column.
        {"statistics count from t on v where name = 'al'", error("Unknown column: name")},
    });
}

TEST_F(StatisticsTest, EmptyTreesAnswerNoData) {
    EXPECT_EQ(run("statistics max from t on v"), "No data found in column 'v'");
    EXPECT_EQ(run("statistics mean from t on name"), "No data found in column 'name' for given query");
    EXPECT_EQ(run("statistics max from t on name"), "No data found in column 'name' for given query");
    EXPECT_EQ(run("statistics count from t on id"), "No data found in column 'id'");
}

TEST_F(StatisticsTest, StringTreeCountsDistinctValuesAndRefusesTheRest) {
    addRows();
    expectResults({
        {"statistics count from t on name", "COUNT(name) = 3"},  // "bo" twice is one key
        {"statistics count from t on name where name > 'b'", "COUNT(name) = 1"},
        {"statistics mean from t on name", error("MEAN is not supported on string columns")},
        {"statistics max from t on name", error("MAX is not supported on string columns")},
        {"statistics min from t on name", error("MIN is not supported on string columns")},
        // No key left: the no-data text comes before the refusal.
        {"statistics mean from t on name where name = 'zz'", "No data found in column 'name' for given query"},
    });
}

// DELETE and UPDATE keep the trees to the live rows. Name "bo" belongs to rows 2 and 4, so
// deleting row 2 leaves it.
TEST_F(StatisticsTest, FiguresFollowDeleteAndUpdate) {
    addRows();
    expectResults({
        {"DELETE FROM t WHERE v = 20;", successObjectText()},
        {"statistics mean from t on v", "MEAN(v) = 28.3333  [count=3, sum=85]"},
        {"statistics count from t on id", "COUNT(id) = 3"},
        {"statistics count from t on name", "COUNT(name) = 3"},
        // Row 1 goes and comes back as row 5 with v 50.
        {"UPDATE t SET v = 50 WHERE v = 10;", successObjectText()},
        {"statistics mean from t on v", "MEAN(v) = 41.6667  [count=3, sum=125]"},
        {"statistics min from t on v", "MIN(v) = 30"},
        {"statistics mean from t on id", "MEAN(id) = 4  [count=3, sum=12]"},
        {"statistics count from t on name where name = 'al'", "COUNT(name) = 1"},
        {"DELETE FROM t;", successObjectText()},
        {"statistics max from t on v", "No data found in column 'v'"},
        {"statistics count from t on id", "No data found in column 'id'"},
        {"statistics count from t on name", "No data found in column 'name' for given query"},
    });
}

TEST_F(StatisticsTest, ColumnsWithoutATreeAreRefused) {
    addRows();
    const std::string noIndex = "'. Column must have a PRIMARY KEY or UNIQUE index.";
    EXPECT_EQ(run("statistics count from t on note"), error("No index found for column 'note' in table 't" + noIndex));
    EXPECT_EQ(run("statistics count from plain on x"), error("No index found for column 'x' in table 'plain" + noIndex));
    EXPECT_EQ(run("statistics count from nothere on v"), error("No index found for column 'v' in table 'nothere" + noIndex));
    currentDatabase = "other";
    EXPECT_EQ(run("statistics count from t on v"), error("No index found for column 'v' in table 't" + noIndex));
    currentDatabase = "shop";
    dbBtrees["shop"]["t"]["v"].first = std::shared_ptr<LongIndexTree>();
    EXPECT_EQ(run("statistics count from t on v"), error("B-tree is null for column 'v'"));
    dbBtrees["shop"]["t"]["name"].first = std::shared_ptr<StringIndexTree>();
    EXPECT_EQ(run("statistics count from t on name"), error("B-tree is null for column 'name'"));
}

TEST_F(StatisticsTest, MeanFormattingAndExtremeKeys) {
    constexpr long big = std::numeric_limits<long>::max();
    constexpr long small = std::numeric_limits<long>::min();
    struct Case {
        std::vector<long> keys;
        const char* function;
        std::string result;
    } cases[] = {
        {{1, 2, 3, 4, 5}, "mean", "MEAN(v) = 3  [count=5, sum=15]"},
        {{1, 3}, "mean", "MEAN(v) = 2  [count=2, sum=4]"},
        {{0, 1, 3}, "mean", "MEAN(v) = 1.33333  [count=3, sum=4]"},
        {{-7, -3}, "mean", "MEAN(v) = -5  [count=2, sum=-10]"},
        {{1000000, 2000001}, "mean", "MEAN(v) = 1.5e+06  [count=2, sum=3000001]"},
        // All keys below zero: the maximum is one of them, not a starting value.
        {{-7, -3}, "max", "MAX(v) = -3"},
        {{small, big}, "min", "MIN(v) = -9223372036854775808"},
        {{small, big}, "max", "MAX(v) = 9223372036854775807"},
        // Sums past 64 bits stay exact instead of wrapping.
        {{big, big - 1}, "mean", "MEAN(v) = 9.22337e+18  [count=2, sum=18446744073709551613]"},
        {{small, small + 1}, "mean", "MEAN(v) = -9.22337e+18  [count=2, sum=-18446744073709551615]"},
        {{small, big}, "mean", "MEAN(v) = -0.5  [count=2, sum=-1]"},
        {{5}, "median", ""},
        {{}, "median", "No data found in column 'v'"},
    };
    for (const Case& c : cases) EXPECT_EQ(overKeys(c.keys, c.function), c.result) << c.function << " " << c.result;
}

TEST_F(StatisticsTest, LargeTreeFoldsEveryLeaf) {
    std::vector<long> keys;
    for (long k = 1; k <= 50000; ++k) keys.push_back(k);
    EXPECT_EQ(overKeys(keys, "mean"), "MEAN(v) = 25000.5  [count=50000, sum=1250025000]");
    EXPECT_EQ(overKeys(keys, "max"), "MAX(v) = 50000");
}

// The fold beside one writer of the same tree: every answer is a whole number of inserted keys,
// never a torn tree, and the last one sees them all.
TEST_F(StatisticsTest, RunsBesideOneWriter) {
    constexpr long total = 20000;
    auto tree = std::make_shared<LongIndexTree>();
    dbBtrees["shop"]["k"]["v"] = IndexEntry{tree, 1};
    std::thread writer([&] {
        for (long k = 1; k <= total; ++k) tree->insert(k, IndexNode{});
    });
    auto statement = std::make_unique<StatisticsStatement>();
    statement->tableName = "k";
    statement->columnName = "v";
    statement->function = "count";
    long last = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string result = PagerHandler::ExecStatStat(*statement);
        if (result.rfind("COUNT(v) = ", 0) != 0) continue;  // still empty
        const long seen = std::stol(result.substr(11));
        EXPECT_GE(seen, last);
        last = seen;
    }
    writer.join();
    EXPECT_EQ(PagerHandler::ExecStatStat(*statement), "COUNT(v) = " + std::to_string(total));
    statement->function = "max";
    EXPECT_EQ(PagerHandler::ExecStatStat(*statement), "MAX(v) = " + std::to_string(total));
}

}  // namespace
