/*
 * Splits a schema into the columns a row stores, sorted by name with ties in schema order, and
 * picks the flagged key column by rule.
 */
#include "storage/stored_columns.h"

const TableGlobalColumnNode* storedColumns(const ColumnList& schema, KeyColumnRule rule,
                                           std::vector<const TableGlobalColumnNode*>& stored) {
    stored.clear();
    const TableGlobalColumnNode* key = nullptr;
    for (const auto& column : schema) {
        // With several flagged columns, first keeps the earliest one seen and last lets each later
        // one overwrite it.
        if (!column->primaryKey)
            stored.push_back(column.get());
        else if (key == nullptr || rule == KeyColumnRule::last)
            key = column.get();
    }
    stableSortByName(stored, [](const TableGlobalColumnNode* column) -> const std::string& { return column->name; });
    return key;
}
