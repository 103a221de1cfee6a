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

// Forgets the trees of table in database (a dropped table answers for none of its keys).
void dropTableIndexes(const std::string& database, const std::string& table);

// The entry of one column, or null when any level is missing (the column has no index).
IndexEntry* findColumnIndex(const std::string& database, const std::string& table,
                            const std::string& column);

// A tree holds one key per distinct value, and a unique column is not enforced, so several live
// rows may hold one key: IndexNode::holders counts them, and a row that goes takes its key out
// only when it is the last. So the trees hold the keys of exactly the live rows, as a rebuild
// from the table files would. The caller is the tree's one writer (it holds the table's lock, or
// builds the trees at start-up or USE).

// A row holding key comes: the key enters with node, or, already held, locates this row (the
// newest holder, as a rebuild finds it) and counts one holder more. fresh: no row can hold the
// key yet (a new row id), so it is inserted without the lookup.
template <typename K>
void addKeyHolder(BPlusTree<K, IndexNode>& tree, const K& key, IndexNode node, bool fresh = false);

// A row holding key goes: one holder fewer, and the key leaves with its last holder. An absent
// key changes nothing.
template <typename K>
void dropKeyHolder(BPlusTree<K, IndexNode>& tree, const K& key);
