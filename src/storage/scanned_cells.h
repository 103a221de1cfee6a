#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/row_store.h"
#include "storage/where_eval.h"

// The cells of a scanned record as a WHERE test reads them (StoredLayout::cellNames(): the key
// column's first, then the stored columns'), the clause bound to them once. The record's texts
// are viewed in place; the row id's text is made for the test only when the WHERE reads it,
// else by matched(). Valid only while the record handed to load() is; one thread at a time.
class ScannedCells {
public:
    ScannedCells(const StoredLayout& layout, const WhereClause* where)
        : names_(layout.cellNames()),
          cells_(names_.size()),
          where_(where, names_),
          keyed_(!layout.keyColumn.empty()),
          testReadsRowId_(keyed_ && where_.reads(0)) {}
    ScannedCells(const ScannedCells&) = delete;
    ScannedCells& operator=(const ScannedCells&) = delete;

    // Views record's cells; the row id's only when the test reads it.
    void load(const ScannedView& record) {
        if (testReadsRowId_) rowIdText(record.rowId);
        std::copy(record.texts.begin(), record.texts.end(), cells_.begin() + (keyed_ ? 1 : 0));
    }

    // The WHERE test of the loaded record.
    bool test() { return where_.matches(cells_.data()); }

    // The loaded record matched: its row id's text is made too, so that every cell holds.
    void matched(const ScannedView& record) {
        if (keyed_ && !testReadsRowId_) rowIdText(record.rowId);
    }

    bool keyed() const { return keyed_; }
    const std::vector<std::string>& names() const { return names_; }
    std::string_view cell(std::size_t i) const { return cells_[i]; }

private:
    void rowIdText(std::int64_t rowId) {
        const auto end = std::to_chars(digits_, digits_ + sizeof digits_, rowId).ptr;
        cells_[0] = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
    }

    std::vector<std::string> names_;
    std::vector<std::string_view> cells_;
    AstParser::BoundWhere where_;
    bool keyed_;
    bool testReadsRowId_;
    char digits_[24];
};
