// The DELETE and UPDATE statements: what they refuse, with which text, and that a refused
// statement changes nothing and leaves dbMutex free.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "storage/row_store.h"
#include "storage/table_fixture.h"
#include "support/files.h"

namespace {

// Fixture: database shop with table t (id primary key, name), holding one row that the statements
// below reach as id = 1.
class RowChangeStatementsTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // The CREATE statements print to stdout; capturing and discarding that output keeps it out
        // of the test log.
        testing::internal::CaptureStdout();
        ASSERT_EQ(run("CREATE DATABASE shop"), successObjectText());
        ASSERT_EQ(run("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10))"), successObjectText());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(run("INSERT INTO t (name) VALUES ('ann');"), successObjectText());
    }
    static std::string files() {
        std::string all;
        // Reads every file listed in kTableFiles for t and joins them with "|", so one string
        // comparison tells whether any file changed.
        for (const TableFile file : kTableFiles) all += readFile(PagerHandler::tableFilePath("shop", "t", file)) + "|";
        return all;
    }
};

TEST_F(RowChangeStatementsTest, RefusedStatementsChangeNothing) {
    struct Case {
        const char* text;
        std::string error;
    };
    const std::string parse = "Parse error: ";
    const std::vector<Case> cases = {
        {"DELETE t;", parse + "Expected FROM keyword"},
        {"DELETE FROM ;", parse + "Expected table name"},
        {"DELETE FROM t", parse + "Expected ';' after DELETE statement"},
        {"DELETE FROM t WHERE id = 1", parse + "Expected ';' after DELETE statement"},
        {"DELETE FROM t WHERE;", "Unexpected token in expression"},
        {"UPDATE SET name = 'x' WHERE id = 1;", parse + "Expected table name"},
        {"UPDATE t name = 'x' WHERE id = 1;", parse + "Expected SET keyword"},
        {"UPDATE t SET = 'x' WHERE id = 1;", parse + "Expected column name"},
        {"UPDATE t SET name 'x' WHERE id = 1;", parse + "Expected '=' in SET clause"},
        {"UPDATE t SET name = ( WHERE id = 1;", "Invalid value in UPDATE SET clause"},
        {"UPDATE t SET name = -1 WHERE id = 1;", "Invalid value in UPDATE SET clause"},
        {"UPDATE t SET name = 'x';", "UPDATE without WHERE is not allowed"},
        {"UPDATE t SET name = 'x', WHERE id = 1;", parse + "Expected column name"},
        {"UPDATE t SET name = 'x' WHERE id = 1", parse + "Expected ';' after UPDATE statement"},
    };
    // The snapshot is taken after the fixture's INSERT, so only the refused statements are
    // measured.
    const std::string before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Messages are compared in full; only some carry the "Parse error: " prefix, while the
        // WHERE, SET-value and missing-WHERE refusals do not.
        EXPECT_EQ(run(c.text), errorObjectText(c.error));
        // The parse holds dbMutex only while it runs, failures included.
        std::unique_lock lock(dbMutex, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    // After all fourteen refusals, the table files must match the snapshot byte for byte.
    EXPECT_EQ(files(), before);
}

TEST_F(RowChangeStatementsTest, UpdateLeavesDbMutexFreeAfterItsExecutor) {
    // The parser accepts this statement and the executor refuses it, so the check below covers the
    // executor's error path releasing dbMutex.
    EXPECT_EQ(run("UPDATE t SET id = 4 WHERE id = 1;"), errorObjectText("UPDATE of PRIMARY KEY is not allowed"));
    EXPECT_TRUE(std::unique_lock(dbMutex, std::try_to_lock).owns_lock());
    // The unquoted Bob is accepted as the new name.
    EXPECT_EQ(run("UPDATE t SET name = Bob WHERE id = 1;"), successObjectText());
    EXPECT_TRUE(std::unique_lock(dbMutex, std::try_to_lock).owns_lock());
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("select name from t"), "[{\"name\":\"bob\"}]");  // identifiers arrive in lower case
    testing::internal::GetCapturedStdout();
}

}  // namespace
