/*
 * Keeps the registry of index trees by database, table and column, and counts per key the rows
 * that hold it. The lookups return pointers into the nested maps, which inserting other entries
 * does not move, so they stay valid until that entry or its table is erased. Adding or dropping a
 * holder edits a leaf's count under the leaf's lock, and changes the tree's shape through insert
 * or remove only when a key first arrives or its last holder leaves.
 */
#include "storage/index_registry.h"

#include <algorithm>
#include <limits>

#include "base/load_order.h"

std::unordered_map<std::string, TableIndexes> dbBtrees QUORCORE_LOAD_A(13);

ColumnIndexes* findTableIndexes(const std::string& database, const std::string& table) {
    auto db = dbBtrees.find(database);
    if (db == dbBtrees.end()) return nullptr;
    auto tables = db->second.find(table);
    return tables == db->second.end() ? nullptr : &tables->second;
}

void dropTableIndexes(const std::string& database, const std::string& table) {
    // An absent database or table changes nothing, and the database's map stays even when it
    // becomes empty.
    if (const auto db = dbBtrees.find(database); db != dbBtrees.end()) db->second.erase(table);
}

IndexEntry* findColumnIndex(const std::string& database, const std::string& table,
                            const std::string& column) {
    ColumnIndexes* columns = findTableIndexes(database, table);
    if (columns == nullptr) return nullptr;
    auto entry = columns->find(column);
    return entry == columns->end() ? nullptr : &entry->second;
}

namespace {

// A count that reached it stays: its key is then kept until the next rebuild.
constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// The value of key in leaf, or null; the caller holds the leaf's lock.
template <typename Node, typename K>
IndexNode* valueIn(Node& leaf, const K& key) {
    // Binary search over the leaf's ascending keys; values runs parallel to keys, so the key's
    // position also finds its value.
    const auto at = std::lower_bound(leaf.keys.begin(), leaf.keys.end(), key);
    if (at == leaf.keys.end() || key < *at) return nullptr;
    return &leaf.values[static_cast<std::size_t>(at - leaf.keys.begin())];
}

}  // namespace

template <typename K>
void addKeyHolder(BPlusTree<K, IndexNode>& tree, const K& key, IndexNode node, bool fresh) {
    // The one writer: the leaf found stays the key's leaf until the insert below.
    auto* leaf = fresh ? nullptr : tree.find_leaf(key);
    if (leaf != nullptr) {
        std::unique_lock leafLock(leaf->node_mutex);
        if (IndexNode* held = valueIn(*leaf, key)) {
            // Example: a key with 2 holders gets 3, and the new node replaces the stored one with
            // that count.
            node.holders = held->holders == kSaturated ? kSaturated : held->holders + 1;
            *held = node;
            return;
        }
    }
    node.holders = 1;
    tree.insert(key, node);
}

template <typename K>
void dropKeyHolder(BPlusTree<K, IndexNode>& tree, const K& key) {
    auto* leaf = tree.find_leaf(key);
    {
        std::unique_lock leafLock(leaf->node_mutex);
        IndexNode* held = valueIn(*leaf, key);
        if (held == nullptr) return;
        if (held->holders > 1) {
            if (held->holders != kSaturated) --held->holders;
            return;
        }
    }
    tree.remove(key);
}

template void addKeyHolder(LongIndexTree&, const long&, IndexNode, bool);
template void addKeyHolder(StringIndexTree&, const std::string&, IndexNode, bool);
template void dropKeyHolder(LongIndexTree&, const long&);
template void dropKeyHolder(StringIndexTree&, const std::string&);
