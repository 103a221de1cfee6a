#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/file_names.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"

// The run-time schema of the current database and the catalog state around it. The catalog
// file itself is described in doc/catalog.md.

// One column of the cached schema; shared by the cache's column lists.
struct TableGlobalColumnNode {
    std::string type;
    std::string name;
    std::vector<std::string> constraints;  // catalog order, as written
    std::int32_t precision = 0;
    bool autoIncrement = false;  // recorded only
    bool unique = false;         // has an index tree
    bool primaryKey = false;     // has an index tree; its values are the row ids
    bool createIndex = false;
    std::int32_t length = INT_MAX;  // N of varchar(N); INT_MAX when the catalog gives none
};

using ColumnList = std::vector<std::shared_ptr<TableGlobalColumnNode>>;

// One table of the cached schema.
struct TableSchema {
    // Decimal text of the catalog's "symbol": "-1", or an HFT table's slot. Never empty: the
    // loader reads a symbol that is no int as "0".
    std::string symbol;
    ColumnList columns;  // catalog order

    // The one test of a table's kind, for every reader of the cache.
    bool relational() const { return symbol == "-1"; }
};

// database -> table -> schema. Holds the current database (CREATE DATABASE leaves earlier
// entries in place). Its structure changes only under dbMutex.
extern std::unordered_map<std::string, std::unordered_map<std::string, TableSchema>> globalTableCache;

// database -> the catalog document as the loader last read it. Nothing reads it back.
extern std::unordered_map<std::string, std::shared_ptr<PythonLikeJSONParser>> globalJsonCache;

// table name (without its database) -> its mutex. Reach a table's mutex only through
// tableLocks[name], on the statement thread; entries are never removed.
extern std::unordered_map<std::string, std::mutex> tableLocks;

// Serialises every change of catalogs and of globalTableCache's structure. Taken before any
// table lock.
extern std::mutex dbMutex;

// The cached schema of table in database, or null when either has no entry.
const TableSchema* findTableSchema(const std::string& database, const std::string& table);

// database's catalog with table (one table object named name) appended to its "tables", not yet
// saved (its file path is the catalog's); a "tables" that is not an array is replaced by one
// holding only table. A name the catalog already lists is refused with " Table '<name>' already
// exists in DB '<database>'": the cache can miss a table whose entry the loader skipped, and its
// files are still real. Other failures: " Failed to load DB file: " + path, "Root of DB JSON must
// be an object". The caller holds dbMutex.
JSONParser catalogWithTable(const std::string& database, const std::string& name, JSONParser::JSONValue table);

// The cached schema of a statement's table in currentDatabase, or null for a table that neither
// the cache nor the catalog file knows. A table the cache lacks while the catalog lists it (its
// entry could not be loaded), or while the catalog cannot be read, is refused with an error:
// its rows must never read as an empty table. Reads the catalog only on a cache miss.
const TableSchema* findStatementSchema(const std::string& table);

// A database or table name as the lexer makes identifiers: [a-z_][a-z0-9_]*. Only such names
// read back from files may become part of a path.
bool isStoredName(std::string_view name);

// The current database's catalog file lists table (exact bytes); false as well for no catalog
// or a database name that is no identifier. Takes the file's identity at every call and reads
// it only when that changed (doc/catalog.md); answers and errors are those of a re-read
// (MyUtility::checkIfTableExist).
bool currentCatalogListsTable(const std::string& table);

// Start-up and USE skip a table that one of their steps cannot handle (step: "Vacuum",
// "Index build") with this one line on standard error, naming the table, and go on.
void reportSkippedTable(const char* step, const std::string& database, const std::string& table,
                        const std::string& reason);

// A catalog entry that the load cannot take in: it is reported on standard error and skipped,
// and the load goes on with the next entry.
struct SkippedCatalogEntry : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tick engine's half of loading one HFT table: its symbol slot and its file appender
// (src/tick/hft_table.h). Made before the entry's columns are read, with the appender open;
// destroying it unplaced closes the appender.
class HftTableLoad {
public:
    virtual ~HftTableLoad() = default;
    // Once the entry's columns are counted, before any is read: throws SkippedCatalogEntry for
    // more than a slot holds.
    virtual void checkColumns(std::size_t count) = 0;
    // Once the load has read every entry, for the last table of the catalog on each slot only
    // (a displaced table's load is destroyed unplaced): lays out the slot, offers it the
    // appender, and gives it the table's catalog "ticks" as its period (-1 for none; 0 or less
    // is off), whatever period the slot had.
    virtual void place(std::span<const std::int64_t> precisions, bool top, int ticks) = 0;
};

// Starts the load of HFT table name of database, whose catalog symbol is symbol (symbolText as
// the catalog's decimal text): throws SkippedCatalogEntry for a symbol no slot has, then opens
// the table's appender (creating its data file).
using HftTableLoadStart = std::unique_ptr<HftTableLoad> (*)(const std::string& database, const std::string& name,
                                                            int symbol, const std::string& symbolText);

// Set once by the tick engine while the engine is loaded, before any load runs. With none set,
// an HFT table's schema is cached and nothing else is done for it.
void setHftTableLoadStart(HftTableLoadStart start);

// The tick engine's half of a drop: once a dropped table (or, with table empty, a whole
// database) is gone from its catalog and before its files are removed, nothing may write them
// any more. Returns once no batch record goes to them. Set once like the load start; with none
// set, releaseHftFiles does nothing.
using HftFilesRelease = void (*)(const std::string& database, const std::string& table);
void setHftFilesRelease(HftFilesRelease release);
void releaseHftFiles(const std::string& database, const std::string& table);

// Start-up and USE: loads the current database's catalog into globalTableCache, registers
// empty index trees for its key and unique columns, and brings its HFT tables back into their
// symbol slots with their file appenders (HftTableLoad), each slot once, to the last table of
// the catalog on it. Throws "Failed to load file: " + path for a catalog that is not JSON; a
// bad table entry is reported on standard error and skipped, other failures inside the table
// list end the load with a line on standard error (the tables read before keep their slots).
void initialDatabseLoad();

