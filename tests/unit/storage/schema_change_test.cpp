/*
 * Tests CREATE and DROP of databases and tables end to end through the lexer and parser, checking
 * the exact catalog bytes, the table's three files, the schema cache, the column trees and the
 * table locks after each statement. SchemaTest starts each test with initialDatabseLoad over an
 * empty folder, and its command helper has the parser re-read the current-database file before
 * every parse, so the selection each statement sees is the one the last statement left on disk.
 * All tests share the globals currentDatabase, globalTableCache, dbBtrees and tableLocks, and
 * several cases change them by hand to open a gap between cache and catalog. The last tests cover
 * the ".pending" marker: a folder in its place makes the statement fail with nothing changed, and
 * a start clears a left-over marker by deleting the table's files or keeping them, according to
 * whether the catalog's table list names that table.
 */
#include "storage/schema_change.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "frontdoor/dispatcher.h"
#include "storage/index_probe.h"
#include "storage/table_fixture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Wraps the message in the error object text, so each expectation compares the whole response a
// statement returns, not just its message.
std::string error(const std::string& message) { return errorObjectText(message); }
std::string ok() { return successObjectText(); }

// The suffix carries its own dot: tableFile("shop", "t", ".data") gives "./db/tables/shop/t.data".
std::string tableFile(const std::string& db, const std::string& table, const char* suffix) {
    return "./db/tables/" + db + "/" + table + suffix;
}

// Starts in a fresh folder with no database selected, as the first command of a new engine.
class SchemaTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        initialDatabseLoad();
    }
    // As the next command sees it: the current-database file read back before the parse.
    static std::string command(const std::string& sql) {
        Lexer lexer(sql);
        Parser parser(lexer.tokenize());
        parser.ensureCurrentDbFile("db/current_db.meta");
        return parser.parse();
    }
    static void silently(const std::string& sql, const std::string& expected) {
        // CREATE TABLE and USE print to stdout; the output is captured and thrown away so only the
        // returned text is checked, and ASSERT_EQ ends the test if a setup statement fails.
        testing::internal::CaptureStdout();
        const std::string result = command(sql);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, expected) << sql;
    }
};

TEST_F(SchemaTest, CatalogBytesAfterCreateDatabaseAndTheFirstTable) {
    // CREATE DATABASE also selects the new database: both the meta file and currentDatabase name
    // shop afterwards.
    EXPECT_EQ(command("CREATE DATABASE shop"), ok());
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"shop\"}");
    EXPECT_EQ(currentDatabase, "shop");
    // The refusal leaves the catalog byte for byte as the first CREATE wrote it.
    EXPECT_EQ(command("CREATE DATABASE shop"), error("Database already exists"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");

    silently("CREATE TABLE t (id INT PRIMARY KEY, title VARCHAR(20) NOT NULL UNIQUE)", ok());
    // With its first table the catalog becomes an array holding the database object, keys come out
    // in alphabetical order, the VARCHAR size is kept as length 20, and the table gets symbol -1
    // and top false although the statement named neither.
    EXPECT_EQ(readFile("./db/shop.tolmek.db"),
              "[\n  {\n    \"name\": \"shop\",\n    \"tables\": [\n      {\n        \"columns\": [\n"
              "          {\n            \"constraints\": [\n              \"primary_key\"\n            ],\n"
              "            \"name\": \"id\",\n            \"precision\": 0,\n            \"type\": \"int\"\n"
              "          },\n"
              "          {\n            \"constraints\": [\n              \"not_null\",\n              \"unique\"\n"
              "            ],\n            \"length\": 20,\n            \"name\": \"title\",\n"
              "            \"precision\": 0,\n            \"type\": \"varchar\"\n          }\n        ],\n"
              "        \"name\": \"t\",\n        \"symbol\": -1,\n        \"top\": false\n      }\n    ]\n"
              "  }\n]");
    // All three table files exist and are empty right after CREATE TABLE.
    for (const char* suffix : {".index", ".data", ".delete"}) EXPECT_EQ(readFile(tableFile("shop", "t", suffix)), "");
    const TableSchema* schema = findTableSchema("shop", "t");
    ASSERT_NE(schema, nullptr);
    // The catalog stores symbol as the number -1, while the loaded schema holds it as the string
    // "-1".
    EXPECT_EQ(schema->symbol, "-1");
    ASSERT_EQ(schema->columns.size(), 2u);
    EXPECT_TRUE(schema->columns[0]->primaryKey);
    EXPECT_EQ(schema->columns[1]->type, "varchar");
    EXPECT_EQ(schema->columns[1]->length, 20);
    EXPECT_TRUE(schema->columns[1]->unique);
    // Locks are keyed by table name alone, without the database.
    EXPECT_EQ(tableLocks.count("t"), 1u);
    // Empty trees, ready for the first INSERT.
    ASSERT_NE(findColumnIndex("shop", "t", "id"), nullptr);
    EXPECT_EQ(findColumnIndex("shop", "t", "id")->second, 2);
    // A varchar column gets the string-keyed tree of the variant rather than the long-keyed one.
    EXPECT_NE(std::get_if<std::shared_ptr<StringIndexTree>>(&findColumnIndex("shop", "t", "title")->first), nullptr);
}

TEST_F(SchemaTest, CreateTableRefusals) {
    EXPECT_EQ(command("CREATE DATABASE shop"), ok());
    struct Case {
        const char* why;
        std::string sql;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"neither TABLE nor DATABASE", "CREATE VIEW v", "Expected TABLE or DATABASE keyword"},
        {"no database name", "CREATE DATABASE", "Parse error: Expected database name"},
        {"no parenthesis", "CREATE TABLE t id INT", "Parse error: Expected '(' after table name"},
        {"unknown type", "CREATE TABLE t (id TEXT)", "Parse error: Expected column type (int or varchar)"},
        {"sized INT", "CREATE TABLE t (id INT(4))", "Expected ',' or ')' in column list"},
        {"PRIMARY alone", "CREATE TABLE t (id INT PRIMARY)", "Parse error: Expected KEY after PRIMARY"},
        {"NOT alone", "CREATE TABLE t (id INT NOT UNIQUE)", "Parse error: Expected NULL after NOT"},
        {"size past int", "CREATE TABLE t (a VARCHAR(99999999999))", "Invalid VARCHAR length"},
        {"name too long for its files", "CREATE TABLE " + std::string(245, 'n') + " (id INT)",
         "Table name too long: 245 characters, at most 244 fit in a file name"},
    };
    // Each statement must fail with exactly its text; afterwards no schema and no index file may
    // exist for t, so no refusal left a half-made table behind.
    for (const Case& c : cases) EXPECT_EQ(command(c.sql), error(c.text)) << c.why;
    EXPECT_EQ(findTableSchema("shop", "t"), nullptr);
    EXPECT_FALSE(fs::exists(tableFile("shop", "t", ".index")));

    // Without a selection the rest of the statement is not looked at.
    MyUtility::changeCurrentDb("");
    // The statement is both unterminated and has an unknown type, yet the reply is the no-database
    // error, which shows the selection is checked before the column list is parsed.
    EXPECT_EQ(command("CREATE TABLE t (id TEXT"), error("No database selected. Use USE <db_name>;"));
}

TEST_F(SchemaTest, DuplicateTableIsRefusedWithNothingTouched) {
    command("CREATE DATABASE shop");
    silently("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR)", ok());
    EXPECT_EQ(command("INSERT INTO t (name) VALUES ('bob');"), ok());
    const std::string catalog = readFile("./db/shop.tolmek.db");
    const std::string data = readFile(tableFile("shop", "t", ".data"));

    // The leading space is part of the message as the executor builds it.
    EXPECT_EQ(command("CREATE TABLE t (x INT)"), error(" Table 't' already exists in DB 'shop'"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), catalog);
    EXPECT_EQ(readFile(tableFile("shop", "t", ".data")), data);

    // A catalog entry the cache lost (the loader skipped it) still owns its files.
    globalTableCache["shop"].erase("t");
    // The refusal still comes when the cache has lost the entry, so the catalog decides whether
    // the name is taken and the existing files are kept.
    EXPECT_EQ(command("CREATE TABLE t (x INT)"), error(" Table 't' already exists in DB 'shop'"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), catalog);
    EXPECT_EQ(readFile(tableFile("shop", "t", ".data")), data);

    // The same name in another database is another table, under the same lock.
    command("CREATE DATABASE depot");
    // No USE is needed: CREATE DATABASE depot has already selected depot.
    silently("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR)", ok());
    EXPECT_NE(findTableSchema("depot", "t"), nullptr);
    EXPECT_EQ(readFile(tableFile("depot", "t", ".data")), "");
    EXPECT_EQ(readFile(tableFile("shop", "t", ".data")), data);
    // Both databases' t share one lock entry, since tableLocks is keyed by name only.
    EXPECT_EQ(tableLocks.count("t"), 1u);
}

TEST_F(SchemaTest, DropTableChangesTheCatalogBeforeTheFiles) {
    command("CREATE DATABASE shop");
    silently("CREATE TABLE a (id INT PRIMARY KEY)", ok());
    silently("CREATE TABLE b (id INT PRIMARY KEY)", ok());
    const std::string withBoth = readFile("./db/shop.tolmek.db");

    // A copy taken now, used later to put b back into the cache after the catalog has dropped it.
    const TableSchema schema = *findTableSchema("shop", "a");

    // In the catalog but not in the cache: refused, nothing changes.
    globalTableCache["shop"].erase("a");
    // Here the cache decides: the catalog still lists a, yet the drop is refused and neither
    // catalog nor files change.
    EXPECT_EQ(command("DROP TABLE a"), error("Table 'a' does not exist"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), withBoth);
    EXPECT_TRUE(fs::exists(tableFile("shop", "a", ".index")));

    // A catalog that cannot be read stops the drop before any file goes.
    writeFile("./db/shop.tolmek.db", "{broken");
    testing::internal::CaptureStderr();
    // The catalog is read before any file is removed, so the load failure leaves b's files and
    // schema in place; the loader's complaint on stderr is captured and dropped.
    EXPECT_EQ(command("DROP TABLE b"), error("Failed to load DB file: ./db/shop.tolmek.db"));
    testing::internal::GetCapturedStderr();
    for (const char* suffix : {".index", ".data", ".delete"}) EXPECT_TRUE(fs::exists(tableFile("shop", "b", suffix)));
    EXPECT_NE(findTableSchema("shop", "b"), nullptr);

    // With the catalog restored the same drop succeeds and takes the files, the schema and b's
    // tree, while a's tree stays.
    writeFile("./db/shop.tolmek.db", withBoth);
    EXPECT_EQ(command("DROP TABLE b"), ok());
    for (const char* suffix : {".index", ".data", ".delete"}) EXPECT_FALSE(fs::exists(tableFile("shop", "b", suffix)));
    EXPECT_EQ(findTableSchema("shop", "b"), nullptr);
    EXPECT_EQ(findColumnIndex("shop", "b", "id"), nullptr) << "a dropped table answers for no key";
    EXPECT_NE(findColumnIndex("shop", "a", "id"), nullptr);
    const std::string withA = readFile("./db/shop.tolmek.db");
    EXPECT_NE(withA.find("\"a\""), std::string::npos);
    EXPECT_EQ(withA.find("\"b\""), std::string::npos);

    // In the cache but not in the catalog: the files and the entry go, the tables stay.
    globalTableCache["shop"]["b"] = schema;
    // A cache-only table is dropped without error and the catalog bytes stay exactly as after the
    // earlier drop.
    EXPECT_EQ(command("DROP TABLE b"), ok());
    EXPECT_EQ(findTableSchema("shop", "b"), nullptr);
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), withA);

    // The trailing space and the newline in these messages are part of the returned text.
    EXPECT_EQ(command("DROP VIEW a"), error("error in drop "));
    EXPECT_EQ(command("DROP TABLE 5"), error("Parse error: not a identifier\n"));
}

TEST_F(SchemaTest, CreateAndDropThatFailChangeNothing) {
    command("CREATE DATABASE shop");
    silently("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR)", ok());
    EXPECT_EQ(command("INSERT INTO t (name) VALUES ('bob');"), ok());
    const std::string catalog = readFile("./db/shop.tolmek.db");

    // A folder in the way of CREATE's second file: the first and the marker go again.
    fs::create_directory(tableFile("shop", "u", ".data"));
    EXPECT_EQ(command("CREATE TABLE u (id INT PRIMARY KEY)"),
              error("Error: Could not create or open file './db/tables/shop/u.data' for writing"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), catalog);
    EXPECT_EQ(findTableSchema("shop", "u"), nullptr);
    EXPECT_FALSE(fs::exists(tableFile("shop", "u", ".index")));
    EXPECT_FALSE(fs::exists(tableFile("shop", "u", ".pending")));

    // A folder in the way of DROP's marker: the table stays whole, in the cache and the catalog.
    fs::create_directory(tableFile("shop", "t", ".pending"));
    EXPECT_EQ(command("DROP TABLE t"),
              error("Error: Could not create or open file './db/tables/shop/t.pending' for writing"));
    EXPECT_EQ(readFile("./db/shop.tolmek.db"), catalog);
    EXPECT_NE(findTableSchema("shop", "t"), nullptr);
    EXPECT_EQ(readFile(tableFile("shop", "t", ".data")), "bob");

    // Such a folder is no marker: a start leaves it and the table alone.
    globalTableCache.clear();
    initialDatabseLoad();
    EXPECT_TRUE(fs::is_directory(tableFile("shop", "t", ".pending")));
    EXPECT_EQ(readFile(tableFile("shop", "t", ".data")), "bob");
    fs::remove(tableFile("shop", "t", ".pending"));
    EXPECT_EQ(command("DROP TABLE t"), ok());
    // The first member of the pair is false once the table is gone.
    EXPECT_FALSE(MyUtility::checkIfTableExist("t").first);
    for (const char* suffix : {".index", ".data", ".delete", ".pending"})
        EXPECT_FALSE(fs::exists(tableFile("shop", "t", suffix))) << suffix;
}

// What a start does with the marker of a CREATE or DROP that a crash interrupted.
TEST_F(SchemaTest, AnInterruptedCreateOrDropEndsAsTheCatalogSays) {
    command("CREATE DATABASE shop");
    silently("CREATE TABLE kept (id INT PRIMARY KEY)", ok());
    struct Case {
        const char* why;
        const char* table;
        bool listed;
    };
    const Case cases[] = {
        {"CREATE after its catalog save, or DROP before it: the files stay", "kept", true},
        {"CREATE before its catalog save, or DROP after it: the files go", "gone", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every file, the marker included, gets one byte, so the check below can tell which ones
        // survive.
        for (const char* suffix : {".index", ".data", ".delete", ".pending"}) writeFile(tableFile("shop", c.table, suffix), "x");
        // A name that is no table's is never a marker.
        writeFile("./db/tables/shop/No.pending", "");
        // The list passed here stands in for the catalog's table names: a listed table keeps its
        // files, an unlisted one loses them, and the marker goes either way.
        CommandRunner::finishInterruptedSchemaChanges("shop", {"kept"});
        for (const char* suffix : {".index", ".data", ".delete"})
            EXPECT_EQ(fs::exists(tableFile("shop", c.table, suffix)), c.listed) << suffix;
        EXPECT_FALSE(fs::exists(tableFile("shop", c.table, ".pending")));
        EXPECT_TRUE(fs::exists("./db/tables/shop/No.pending"));
    }

    // The loader runs it, with the names of the catalog's table list.
    for (const char* suffix : {".index", ".data", ".delete", ".pending"}) writeFile(tableFile("shop", "gone", suffix), "x");
    // An empty marker is enough for the loader to act on it.
    writeFile(tableFile("shop", "kept", ".pending"), "");
    globalTableCache.clear();
    initialDatabseLoad();
    EXPECT_FALSE(fs::exists(tableFile("shop", "gone", ".index")));
    EXPECT_FALSE(fs::exists(tableFile("shop", "gone", ".pending")));
    EXPECT_FALSE(fs::exists(tableFile("shop", "kept", ".pending")));
    EXPECT_TRUE(fs::exists(tableFile("shop", "kept", ".index")));

    // A table list that cannot be read says nothing about the marker's table: nothing goes.
    writeFile(tableFile("shop", "gone", ".index"), "x");
    writeFile(tableFile("shop", "gone", ".pending"), "");
    // A tables value that is not an array cannot be read as a table list, so the loader must leave
    // gone's marker and index file alone.
    writeFile("./db/shop.tolmek.db", "{\"name\": \"shop\", \"tables\": 5}");
    testing::internal::CaptureStderr();
    initialDatabseLoad();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(tableFile("shop", "gone", ".index")));
    EXPECT_TRUE(fs::exists(tableFile("shop", "gone", ".pending")));
}

TEST_F(SchemaTest, DropDatabaseLeavesNoneSelected) {
    command("CREATE DATABASE depot");
    silently("CREATE TABLE t (id INT PRIMARY KEY)", ok());
    command("CREATE DATABASE shop");
    silently("CREATE TABLE t (id INT PRIMARY KEY)", ok());

    // Another database than the one in use.
    EXPECT_EQ(command("DROP DATABASE depot"), ok());
    EXPECT_FALSE(fs::exists("./db/depot.tolmek.db"));
    EXPECT_FALSE(fs::exists("./db/tables/depot"));
    EXPECT_TRUE(fs::exists(tableFile("shop", "t", ".index")));
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"\"}");
    EXPECT_EQ(currentDatabase, "");
    EXPECT_TRUE(globalTableCache.empty());
    EXPECT_TRUE(dbBtrees.empty());
    // Nothing is selected now, so even an existing database cannot be dropped by name until USE
    // picks one.
    EXPECT_EQ(command("DROP DATABASE shop"), error("No database selected. Use USE <db_name>;"));

    // The one in use, whose table folder is already gone.
    silently("USE shop;", ok());
    // The table folder is removed by hand first; the drop must still succeed and remove the
    // catalog file.
    fs::remove_all("./db/tables/shop");
    EXPECT_EQ(command("DROP DATABASE shop"), ok());
    EXPECT_FALSE(fs::exists("./db/shop.tolmek.db"));
    EXPECT_EQ(currentDatabase, "");

    command("CREATE DATABASE shop");
    // An unknown database is refused and the selection made by the CREATE just before is kept.
    EXPECT_EQ(command("DROP DATABASE gone"), error("Database 'gone' does not exist."));
    EXPECT_EQ(currentDatabase, "shop");
}

TEST_F(SchemaTest, ExecutorRefusesADatabaseNameThatIsNoIdentifier) {
    command("CREATE DATABASE shop");
    silently("CREATE TABLE t (id INT PRIMARY KEY)", ok());
    // The name is set directly and given a cache entry so that only the executor's identifier
    // check can stop the statements; both must throw and shop's files must stay.
    currentDatabase = "../shop";
    globalTableCache["../shop"]["t"] = *findTableSchema("shop", "t");
    auto create = std::make_unique<CreateStatement>();
    create->name = "u";
    EXPECT_THROW(CommandRunner::generateCreateTableStatement(*create), std::runtime_error);
    auto drop = std::make_unique<DropStatement>();
    drop->isTable = true;
    drop->name = "t";
    EXPECT_THROW(CommandRunner::generateDropStatement(*drop), std::runtime_error);
    EXPECT_TRUE(fs::exists(tableFile("shop", "t", ".index")));
}

}  // namespace
