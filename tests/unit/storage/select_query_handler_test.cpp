/*
 * Tests the SELECT path end to end. Rows go in through the engine's INSERT writer, statements run
 * through the dispatcher's `run`, and each test compares the result text, and often the standard
 * output captured during the scan. The cases cover projection, WHERE, LIMIT, tombstone files,
 * missing table files and a broken schema cache, as well as JSON value escaping and the shape of
 * the statement the parser builds. Every `SelectTest` relies on `SetUp` loading and selecting
 * "shop" before any insert.
 */
#include "storage/select_query_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frontdoor/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "storage/row_store.h"
#include "storage/table_fixture.h"
#include "support/files.h"

namespace {

// Database "shop" made by the engine's own writers and loaded; rows go in through INSERT.
class SelectTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // people is keyed on id and notes has no key column; addPeople never gives an id, yet the
        // results show 1, 2, 3 in insertion order.
        loadDatabase("shop", {{"people", {{"id", "int", {"primary_key"}}, {"name", "varchar"}, {"age", "int", {"not_null"}}}},
                              {"notes", {{"body", "varchar"}}}});
        ASSERT_EQ(currentDatabase, "shop");
    }

    static void insert(const std::string& table, std::vector<std::string> columns, std::vector<std::string> values) {
        auto statement = std::make_unique<InsertStatement>();
        statement->tableName = table;
        statement->columns = std::move(columns);
        statement->values = std::move(values);
        // Calls the insert writer directly rather than through the dispatcher, so it writes into
        // the database SetUp made current.
        CommandRunner::generateInsertTableStatement(*statement);
    }

    void addPeople() {
        insert("people", {"name", "age"}, {"ann", "30"});
        // The column order here differs from the schema, so the values must be matched by name:
        // the results show bob with age 10.
        insert("people", {"age", "name"}, {"10", "bob"});
        // A stored quote and backslash: they are escaped in the JSON result but appear raw in the
        // diagnostic lines.
        insert("people", {"name", "age"}, {"c\"y\\", "45"});
    }

    // The result text (or error object) and what went to standard output meanwhile.
    static std::pair<std::string, std::string> runCapturing(const std::string& text) {
        // Capture has to begin before run so that the lines printed during the scan are collected;
        // GetCapturedStdout ends the capture.
        testing::internal::CaptureStdout();
        std::string result = run(text);
        return {result, testing::internal::GetCapturedStdout()};
    }
    static std::string select(const std::string& text) { return runCapturing(text).first; }
    static std::string error(const std::string& message) { return errorObjectText(message); }
};

TEST_F(SelectTest, EmptyAndAllDeletedTablesGiveAnEmptyArray) {
    EXPECT_EQ(runCapturing("select * from people"), std::make_pair(std::string("[]"), std::string()));
    addPeople();
    // The tombstone file holds one byte per row, and 0x01 marks a row deleted. The WHERE names a
    // missing column, yet the result is [] with no output, so no deleted row is evaluated.
    writeFile(PagerHandler::tableFilePath("shop", "people", TableFile::tombstones), "\x01\x01\x01");
    EXPECT_EQ(runCapturing("select * from people where missing = 1"), std::make_pair(std::string("[]"), std::string()));
}

TEST_F(SelectTest, ProjectionAndDiagnosticLines) {
    addPeople();
    const auto [all, lines] = runCapturing("select * from people");
    EXPECT_EQ(all,
              "[{\"id\":\"1\",\"name\":\"ann\",\"age\":\"30\"},{\"id\":\"2\",\"name\":\"bob\",\"age\":\"10\"},"
              "{\"id\":\"3\",\"name\":\"c\\\"y\\\\\",\"age\":\"45\"}]");
    // Only stored columns are printed, per row, age before name; the key column id never appears
    // in these lines.
    EXPECT_EQ(lines, "age value  30\nname value  ann\nage value  10\nname value  bob\nage value  45\nname value  c\"y\\\n");

    struct Case {
        const char* why;
        std::string text;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"selected order, a repeat written once, an unknown name adds nothing",
         "select name, id, name, nope from people where id = 2", "[{\"name\":\"bob\",\"id\":\"2\"}]"},
        {"only unknown names", "select nope from people where id = 1", "[{}]"},
        {"numeric WHERE on texts", "select id from people where age > 15", "[{\"id\":\"1\"},{\"id\":\"3\"}]"},
        {"WHERE on the key and a stored column", "select name from people where id > 1 and age < 40",
         "[{\"name\":\"bob\"}]"},
        {"nothing matches", "select * from people where name = 'zed'", "[]"},
        {"LIMIT takes the first matches in file order", "select id from people where age > 0 limit 2",
         "[{\"id\":\"1\"},{\"id\":\"2\"}]"},
        {"LIMIT above the matches", "select id from people limit 9", "[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"}]"},
        {"LIMIT 0", "select id from people limit 0", "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(select(c.text), c.result) << c.why;

    // A tombstoned row is skipped and the row id stays that of its record.
    writeFile(PagerHandler::tableFilePath("shop", "people", TableFile::tombstones), std::string("\x00\x01\x00", 3));
    EXPECT_EQ(select("select id, name from people"), "[{\"id\":\"1\",\"name\":\"ann\"},{\"id\":\"3\",\"name\":\"c\\\"y\\\\\"}]");
}

// The lines copy short texts in pieces of their own size: every length up to two words, each
// text's bytes distinct, comes out whole and in place.
TEST_F(SelectTest, DiagnosticLinesOfEveryShortLength) {
    std::string expected;
    // Each body is a prefix of the alphabet, for example length 5 gives "abcde". The WHERE matches
    // nothing, so only the printed lines matter.
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string body;
        for (std::size_t i = 0; i < length; ++i) body += static_cast<char>('a' + i);
        insert("notes", {"body"}, {body});
        expected += "body value  " + body + "\n";
    }
    EXPECT_EQ(runCapturing("select * from notes where body = 'none'").second, expected);
}

TEST_F(SelectTest, TableWithoutKeyColumn) {
    insert("notes", {"body"}, {""});
    insert("notes", {"body"}, {"hi there"});
    EXPECT_EQ(select("select * from notes"), "[{\"body\":\"\"},{\"body\":\"hi there\"}]");
    // notes has no key column, so id is an unknown name there rather than a row id.
    EXPECT_EQ(select("select body from notes where id = 1"), error("Unknown column: id"));
}

TEST_F(SelectTest, WhereErrorOnALaterRowFailsTheWholeStatement) {
    addPeople();
    // "old" cannot be compared numerically; rows 1 to 3 pass the WHERE before this row is reached.
    insert("people", {"name", "age"}, {"dee", "old"});
    const auto [result, lines] = runCapturing("select * from people where age > 5");
    EXPECT_EQ(result, error("Invalid numeric comparison"));
    // Every cell read up to the failing row was reported.
    const std::string last = "age value  old\nname value  dee\n";
    ASSERT_GE(lines.size(), last.size());
    EXPECT_EQ(lines.substr(lines.size() - last.size()), last);
    // The table lock was released.
    ASSERT_TRUE(tableLocks["people"].try_lock());
    tableLocks["people"].unlock();
    // A LIMIT reached before the bad row ends the scan before it.
    EXPECT_EQ(select("select id from people where age > 5 limit 3"), "[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"}]");
}

TEST_F(SelectTest, MissingFilesAndBrokenSchema) {
    addPeople();
    // ghosts has no files, and the failure is reported from the index-file read.
    EXPECT_EQ(select("select * from ghosts"), error("Failed to read primary key  from index file"));
    const struct {
        TableFile removed;
        std::string error;
    } cases[] = {
        {TableFile::tombstones, "Failed to open delete file"},
        {TableFile::data, "Failed to read data from dataFile file"},
        {TableFile::index, "Failed to read primary key  from index file"},
    };
    // Removals accumulate: each later case runs with the earlier files also gone, so the cases
    // show which missing file is reported first.
    for (const auto& c : cases) {
        const std::string path = PagerHandler::tableFilePath("shop", "people", c.removed);
        std::filesystem::remove(path);
        EXPECT_EQ(select("select * from people"), error(c.error)) << path;
    }

    // A null column entry in the cache is reported as an error object rather than being
    // dereferenced.
    globalTableCache["shop"]["notes"].columns.push_back(nullptr);
    EXPECT_EQ(select("select * from notes"), error("Null column metadata in globalTableCache"));
}

TEST(SelectValues, ValueToJson) {
    struct Case {
        std::string text;
        std::string json;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\"", "nothing to escape: the bytes as stored"},
        {"", "\"\"", "empty"},
        {"eve\",\"role\":\"admin", "\"eve\\\",\\\"role\\\":\\\"admin\"", "a quote cannot end the string"},
        {"a\\b\\", "\"a\\\\b\\\\\"", "a backslash cannot escape the closing quote"},
        {"l1\nl2\t\r\b\f", "\"l1\\u000al2\\u0009\\u000d\\u0008\\u000c\"", "no short forms"},
        {std::string("\0\x1f\x1b", 3), "\"\\u0000\\u001f\\u001b\"", "lower-case hex, a NUL included"},
        {"\x20~\x7f\xc3\xa9\xff/", "\"\x20~\x7f\xc3\xa9\xff/\"", "0x20 and above are copied"},
    };
    for (const Case& c : cases) EXPECT_EQ(SelectQueryHandler::valueToJson(c.text), c.json) << c.why;
    // The integer and bool overloads give bare JSON literals with no quotes.
    EXPECT_EQ(SelectQueryHandler::valueToJson(int64_t{-7}), "-7");
    EXPECT_EQ(SelectQueryHandler::valueToJson(true), "true");
    EXPECT_EQ(SelectQueryHandler::valueToJson(false), "false");
}

// The statement the parser hands over, as "columns|table|where?|limit".
std::string parsedSelect(const std::string& text, const std::string& db = "shop") {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    // parsedSelect passes the database name through; with an empty name the parser refuses the
    // statement, as the last check shows.
    parser.currentDb = db;
    try {
        const auto s = parser.parseSelectStatement();
        std::string columns;
        // Columns are joined with commas. Names come back lower-cased: "SELECT a, B from T" yields
        // "a,b|t".
        for (const std::string& c : s->columns) columns += (columns.empty() ? "" : ",") + c;
        // "-" stands for an absent WHERE or LIMIT; a present LIMIT prints its number.
        return columns + "|" + s->tableName + "|" + (s->where != nullptr ? "where" : "-") + "|" +
               (s->limit != nullptr ? std::to_string(s->limit->limit) : "-");
    } catch (const std::exception& e) {
        // Parse failures are returned as the exception text, so the error cases can be compared
        // like results.
        return e.what();
    }
}

TEST(SelectParser, Statements) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select * from t", "*|t|-|-"},
        {"SELECT a, B from T;", "a,b|t|-|-"},
        {"select a from t where a = 1 limit 5", "a|t|where|5"},
        {"select a from t limit 7 where a = 1", "a|t|-|7"},  // what follows is not looked at
        {"select a from t other where a = 1", "a|t|-|-"},    // another identifier is skipped
        {"select a, b, * from t", "Parse error: Expected column name"},
        {"select * a from t", "Parse error: Expected FROM keyword"},
        {"select * from", "Parse error: Expected table name"},
        {"select * from t limit", "Parse error: Expected number after LIMIT"},
        {"select * from t limit x", "Parse error: Expected number after LIMIT"},
        {"select * from t where", "Unexpected token in expression"},
        {"select * from t limit 99999999999", "stoi"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parsedSelect(text), expected) << text;
    EXPECT_EQ(parsedSelect("select * from t", ""), "No database selected. Use USE <db_name>;");
}

}  // namespace
