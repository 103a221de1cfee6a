#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "storage/bplus_tree.h"

// The index trees of the relational tables, by database, table and column. Only the statement
// thread touches the maps; the trees carry their own locks.

using LongIndexTree = BPlusTree<long, IndexNode>;
using StringIndexTree = BPlusTree<std::string, IndexNode>;

// Alternative 0: a tree over 64-bit integer keys; alternative 1: over string keys. A slot may
// hold a null pointer, which readers treat as "no tree".
using IndexTree = std::variant<std::shared_ptr<LongIndexTree>, std::shared_ptr<StringIndexTree>>;

// The tree and the table's catalog column count when it was registered (0 for placeholders).
using IndexEntry = std::pair<IndexTree, long>;

using ColumnIndexes = std::unordered_map<std::string, IndexEntry>;
using TableIndexes = std::unordered_map<std::string, ColumnIndexes>;

extern std::unordered_map<std::string, TableIndexes> dbBtrees;

// The column-to-tree map of a table, or null when the database or the table has no entry.
ColumnIndexes* findTableIndexes(const std::string& database, const std::string& table);

// The entry of one column, or null when any level is missing (the column has no index).
IndexEntry* findColumnIndex(const std::string& database, const std::string& table,
                            const std::string& column);
