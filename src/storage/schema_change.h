#pragma once

#include <memory>

#include "language/statements.h"

// The executors of CREATE TABLE and DROP. Both take dbMutex for their whole run, change the
// catalog file first and the table files and caches after it, undo nothing when a later step
// fails, and throw the statement's error text.
namespace CommandRunner {

// Creates the relational table in currentDatabase: catalog entry, cache entry, table lock,
// three empty table files, index trees. Refuses a name the cache or the catalog file already
// has, before anything is touched.
void generateCreateTableStatement(const std::unique_ptr<CreateStatement>& statement);

// DROP TABLE: removes the table of currentDatabase (it must be cached) from the catalog, then
// its files and its cache entry; its trees and lock stay. DROP DATABASE: removes the catalog,
// then the table folder and the database's cache entry, and clears currentDatabase when it
// named it. The caller clears the remaining caches and the selection.
void generateDropStatement(const std::unique_ptr<DropStatement>& statement);

}  // namespace CommandRunner
