#pragma once

#include <string>
#include <vector>

#include "storage/index_registry.h"

// The index trees are not stored: they are rebuilt from each relational table's index and
// data files through the row-scan rule, so tombstoned rows get no key.

// Builds one tree per int primary-key column (keyed by row id) and per int or varchar unique
// column of the selected relational tables of globalTableCache and registers it in dbBtrees,
// replacing the column's entry before filling it. all true: every relational table of every
// cached database (table is ignored); false: the tables named table. A primary key of another
// type, or a unique column of another type, is left without an entry. The loaders throw "the
// table does not exist" and their open and scan failures: with all false they propagate; with
// all true (start-up, USE) the failing table is left without trees, reported with one line on
// standard error, and the build goes on. The caller holds dbMutex or runs alone.
void initializePrimaryIndexBtrees(std::string table, bool all);

// Builds the trees of table in database anew from its files, as at start-up, replacing those it
// had. A table that cannot be read is left without trees (a partly filled tree would answer for
// rows it never saw) and the error passes on. The caller holds the table's lock.
void rebuildTableIndexes(const std::string& database, const std::string& table);

// Fills tree with every live record's row id.
void loadAllNodesOfBtreeForPrimaryKey(IndexTree& tree, std::string database, long columnCount, std::string table);

// Fills tree with every live record's value of column (one of storedNames, the stored columns
// in scan order); an int value that does not read as a number is reported and keyed 0.
void loadAllNodesOfBtreeForUniqueKey(IndexTree& tree, std::string database, long columnCount, std::string table,
                                     std::string column, std::vector<std::string> storedNames, std::string type);
