#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/index_registry.h"

// The keys of a registered tree, in tree order, with the record offset each locates.
template <typename K>
std::vector<std::pair<K, long>> treeKeys(const std::string& database, const std::string& table,
                                         const std::string& column) {
    std::vector<std::pair<K, long>> keys;
    IndexEntry* entry = findColumnIndex(database, table, column);
    if (entry == nullptr) return keys;
    using Tree = BPlusTree<K, IndexNode>;
    const auto* tree = std::get_if<std::shared_ptr<Tree>>(&entry->first);
    if (tree == nullptr || !*tree) return keys;
    (*tree)->walk_leaf_chain([&](const std::vector<K>& ks, const std::vector<IndexNode>& vs) {
        for (std::size_t i = 0; i < ks.size(); ++i) keys.emplace_back(ks[i], vs[i].recordOffset);
    });
    return keys;
}

// treeKeys results of integer and string trees: (key, record offset) in tree order.
using Longs = std::vector<std::pair<long, long>>;
using Texts = std::vector<std::pair<std::string, long>>;
