/*
 * Checks storedColumns. It fills a caller's vector with the schema columns that are not flagged as
 * primary key, sorted by byte order, with equal names kept in schema order. It returns the flagged
 * column that the KeyColumnRule picks, or null when no column is flagged. schemaOf builds each
 * schema from name and flag pairs.
 */
#include "storage/stored_columns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The pairs' order is kept, so schema[i] is the i-th pair; the pointer checks in the second test
// depend on that.
ColumnList schemaOf(const std::vector<std::pair<std::string, bool>>& columns) {
    ColumnList schema;
    for (const auto& [name, primaryKey] : columns) {
        auto node = std::make_shared<TableGlobalColumnNode>();
        node->name = name;
        node->primaryKey = primaryKey;
        schema.push_back(std::move(node));
    }
    return schema;
}

// Byte order, equal names in schema order, flagged columns never stored; the rule picks which
// flagged column is the key when there are several.
TEST(StoredColumns, ByteOrderAndTheKeyByRule) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, bool>> schema;
        KeyColumnRule rule;
        std::string key;  // "" for none
        std::vector<std::string> stored;
    };
    // Byte order example: 'B' sorts before 'b', and "b" is a proper prefix of "ba", so it comes
    // before it; the flagged "id" is returned and never stored.
    const Case cases[] = {
        {"no key", {{"b", false}, {"a", false}}, KeyColumnRule::last, "", {"a", "b"}},
        {"a prefix first, capitals before small letters", {{"ba", false}, {"b", false}, {"B", false}, {"id", true}},
         KeyColumnRule::last, "id", {"B", "b", "ba"}},
        {"two flagged, the last", {{"k1", true}, {"v", false}, {"k2", true}}, KeyColumnRule::last, "k2", {"v"}},
        {"two flagged, the first", {{"k1", true}, {"v", false}, {"k2", true}}, KeyColumnRule::first, "k1", {"v"}},
    };
    // The stray null entry, and the reuse of this vector across cases, mean each case passes only
    // if storedColumns clears the vector before filling it.
    std::vector<const TableGlobalColumnNode*> stored{nullptr};  // cleared first
    for (const Case& c : cases) {
        const ColumnList schema = schemaOf(c.schema);
        const TableGlobalColumnNode* key = storedColumns(schema, c.rule, stored);
        // A null result is read as the empty name, the value a case uses for no key.
        EXPECT_EQ(key == nullptr ? std::string() : key->name, c.key) << c.why;
        std::vector<std::string> names;
        for (const TableGlobalColumnNode* column : stored) names.push_back(column->name);
        EXPECT_EQ(names, c.stored) << c.why;
    }
}

TEST(StoredColumns, EqualNamesKeepTheirSchemaOrder) {
    const ColumnList schema = schemaOf({{"x", false}, {"a", false}, {"x", false}});
    std::vector<const TableGlobalColumnNode*> stored;
    storedColumns(schema, KeyColumnRule::last, stored);
    ASSERT_EQ(stored.size(), 3u);
    // Both "x" columns sort after "a"; pointer equality shows that the first "x" of the schema
    // stays ahead of the second.
    EXPECT_EQ(stored[1], schema[0].get());
    EXPECT_EQ(stored[2], schema[2].get());
}

}  // namespace
