#pragma once

#include <string>

#include "statements/statements.h"

// The executors of the statements that change which database is in use: CREATE DATABASE, USE
// and DROP DATABASE. Each throws the statement's error text; the parser, which keeps its own
// copy of the selection, copies it only once the executor has returned.
namespace CommandRunner {

// CREATE DATABASE name: writes the new catalog whole and selects it, or does neither. Refuses
// a name longer than kLongestDatabaseName (storage/file_names.h), and with "Database already
// exists" when the catalog is there, before anything is touched; removes what an interrupted
// DROP DATABASE of the name left first. Sets currentDatabase.
void createDatabase(const std::string& name);

// USE name, under dbMutex: selects name on disk (when that cannot be written nothing changed),
// empties the caches, loads name's catalog, vacuums its tables and builds its index trees, as
// at start-up. Throws "Database does not exist: " + name when it has no catalog. Sets
// currentDatabase.
void useDatabase(const std::string& name);

// DROP DATABASE (generateDropStatement), then the caches the loader fills are emptied and
// currentDatabase is "", whichever database was dropped.
void dropDatabase(const DropStatement& statement);

}  // namespace CommandRunner
