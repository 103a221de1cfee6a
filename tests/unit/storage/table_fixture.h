/*
 * Builds databases on disk for storage tests and resets the engine's global state between them.
 * ColumnSpec and TableSpec describe a table, and tableObject turns one into the JSON object the
 * catalog saves. writeDatabase saves the catalog and makes the three empty files of each table.
 * CatalogTest joins these as loadDatabase (write, select, then initialDatabseLoad), and run sends
 * one command text through the lexer and parser.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/index_registry.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"
#include "support/temp_dir.h"

// Databases made the way the engine's own writers make them: the catalog in its saved form,
// the three empty table files, the current-database file. Every test starts with empty
// caches in a fresh working directory.

struct ColumnSpec {
    std::string name;
    std::string type = "int";
    std::vector<std::string> constraints = {};
    int precision = 0;
    std::optional<int> length = std::nullopt;
};

struct TableSpec {
    std::string name;
    std::vector<ColumnSpec> columns;
    // A symbol of -1 makes tableObject write top as a bool; any other symbol writes top as its
    // number.
    int symbol = -1;
    int top = 0;
    std::optional<int> ticks = std::nullopt;
};

inline JSONParser::JSONValue tableObject(const TableSpec& table) {
    JSONParser::JSONArray columns;
    for (const ColumnSpec& c : table.columns) {
        JSONParser::JSONArray constraints(c.constraints.begin(), c.constraints.end());
        JSONParser::JSONObject column{{"constraints", constraints},
                                      {"name", c.name},
                                      {"precision", c.precision},
                                      {"type", c.type}};
        // The key is written only when set, so a column without a length has no "length" entry at
        // all.
        if (c.length) column["length"] = *c.length;
        columns.push_back(column);
    }
    JSONParser::JSONObject object{{"columns", columns}, {"name", table.name}, {"symbol", table.symbol}};
    // Example: symbol -1 with top 3 writes true, while symbol 61 with top 0 writes 0.
    if (table.symbol == -1)
        object["top"] = table.top != 0;
    else
        object["top"] = table.top;
    if (table.ticks) object["ticks"] = *table.ticks;
    return object;
}

// Writes database's catalog (saved form) and the empty files of each table.
inline void writeDatabase(const std::string& database, const std::vector<JSONParser::JSONValue>& tables,
                          const std::vector<std::string>& fileTables) {
    JSONParser catalog("./db/" + database + ".tolmek.db");
    catalog.data.push_back(JSONParser::JSONObject{{"name", database}, {"tables", JSONParser::JSONArray(tables)}});
    // An ASSERT in a void function returns from it on failure, so no table files are made after a
    // failed save.
    ASSERT_TRUE(catalog.saveToFile());
    // Files come from fileTables, not from tables, so the catalog entries and the files may
    // differ; each name gets empty .index, .data and .delete files under ./db/tables/<database>/.
    for (const std::string& t : fileTables)
        for (const char* suffix : {".index", ".data", ".delete"})
            MyUtility::createFile("./db/tables/" + database + "/" + t + suffix, "");
}

inline void writeDatabase(const std::string& database, const std::vector<TableSpec>& tables) {
    std::vector<JSONParser::JSONValue> objects;
    std::vector<std::string> names;
    for (const TableSpec& t : tables) {
        objects.push_back(tableObject(t));
        names.push_back(t.name);
    }
    writeDatabase(database, objects, names);
}

inline void selectDatabase(const std::string& database) {
    // A fresh working directory has no ./db yet, so its folders are made before changeCurrentDb is
    // called.
    MyUtility::createParentFolders("./db/current_db.meta");
    MyUtility::changeCurrentDb(database);
}

class CatalogTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // After the base sets up the new directory, every global cache named here is emptied and
        // no database is current, so nothing from an earlier test is seen.
        globalTableCache.clear();
        globalJsonCache.clear();
        FileCache::forget("");
        dbBtrees.clear();
        currentDatabase = "";
    }

    // Makes, selects and loads database.
    void loadDatabase(const std::string& database, const std::vector<TableSpec>& tables) {
        writeDatabase(database, tables);
        selectDatabase(database);
        initialDatabseLoad();
    }

    // One command text through the dispatcher, as execute runs it after the current-database
    // check.
    static std::string run(const std::string& sql) {
        Lexer lexer(sql);
        Parser parser(lexer.tokenize());
        // The parser gets whatever the global currentDatabase holds at the time of the call; run
        // returns parse()'s text unchanged.
        parser.currentDb = currentDatabase;
        return parser.parse();
    }
};
