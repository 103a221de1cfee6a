#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "storage/catalog.h"

// The order of a row's stored columns (doc/table_files.md, "Stored columns"): every column of
// the schema not flagged PRIMARY KEY, in ascending byte order of their names, equal names in
// schema order. A flagged column is not stored; its value is the row id.

// Which flagged column is the key column when a schema flags several: the scan, the index build
// and INSERT take the last, UPDATE's check of its assignments the first.
enum class KeyColumnRule { first, last };

// Fills stored (cleared first, its room reused) with the stored columns of schema in their order
// and returns the key column by rule, or null when no column is flagged.
const TableGlobalColumnNode* storedColumns(const ColumnList& schema, KeyColumnRule rule,
                                           std::vector<const TableGlobalColumnNode*>& stored);

// Sorts items by the name key gives, equal names keeping their order, as std::stable_sort does,
// without its buffer: rows have few columns.
template <typename Item, typename Key>
void stableSortByName(std::vector<Item>& items, Key key) {
    if (items.size() > 64) {
        std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return key(a) < key(b); });
        return;
    }
    for (std::size_t i = 1; i < items.size(); ++i)
        for (std::size_t j = i; j > 0 && key(items[j]) < key(items[j - 1]); --j) std::swap(items[j], items[j - 1]);
}
