#pragma once

#include <string>
#include <unordered_set>

#include "statements/statements.h"
#include "storage/json_parser.h"

// The executors of CREATE TABLE and DROP. Both take dbMutex for their whole run and throw the
// statement's error text. CREATE TABLE and DROP TABLE are all or nothing, across a crash too:
// an error answer means nothing changed, and a marker beside the table's files lets the next
// start finish what a crash interrupted (doc/table_files.md, "Creating and dropping a table").
namespace CommandRunner {

// Creates the relational table in currentDatabase: catalog entry, cache entry, table lock,
// three empty table files, index trees. Refuses a name the cache or the catalog file already
// has, and a name too long for the table's file names, before anything is touched.
void generateCreateTableStatement(const CreateStatement& statement);

// CREATE TABLE's and CREATE HFT TABLE's files and catalog entry, all or nothing: the table's
// marker is written, its three files are made empty (truncating any there) and synced, catalog
// (already holding the table) is saved, and the marker goes. A failure before the catalog is
// saved removes what was made and throws. The caller holds dbMutex; the table is currentDatabase's.
void createTableFiles(const std::string& table, JSONParser& catalog);

// DROP TABLE: removes the table of currentDatabase (it must be cached) from the catalog and the
// cache, forgets its trees, closes its batch appender (releaseHftFiles), then removes its files;
// its lock stays. DROP DATABASE: moves the catalog into the table folder (droppedCatalogPath),
// clears the current-database file (a failure there moves the catalog back: nothing changed),
// removes the database's cache entry and trees, closes its tables' appenders and, when it named
// it, clears currentDatabase, then removes the moved catalog and the table folder; once the
// selection is cleared the drop succeeds, and what cannot be removed is named on standard error
// and left to the next start. The caller clears the remaining caches and currentDatabase.
void generateDropStatement(const DropStatement& statement);

// Start-up and USE, before anything reads database's tables: every table with a CREATE or DROP
// marker ends as the catalog says. A table the catalog lists (listed) keeps its files; any
// other loses them. Then the marker goes. The caller holds dbMutex or runs alone.
void finishInterruptedSchemaChanges(const std::string& database, const std::unordered_set<std::string>& listed);

// Start-up: removes every table folder whose database has no catalog (what a DROP DATABASE
// left that could not remove it), each failure in one line on standard error. One that holds
// the moved catalog is of a drop killed before it cleared the selection: the selection is
// cleared first.
void removeDroppedDatabaseFolders();

// CREATE DATABASE, before the new catalog is written: a table folder of name without a catalog
// is what an interrupted DROP DATABASE left, and is removed. Passes a removal's filesystem
// error on.
void finishInterruptedDatabaseDrop(const std::string& name);

}  // namespace CommandRunner
