#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/row_store.h"
#include "storage/where_eval.h"

// The cells of a scanned record as a WHERE test reads them (StoredLayout::cellNames(): the key
// column's first, then the stored columns'), the clause bound to them once. A test that does not
// read the row id reads the record's own views, bound to the stored columns alone, so a record
// that fails it costs no copy; the cells are gathered, the row id's text made, for a match.
// Valid only while the record last tested is; one thread at a time.
class ScannedCells {
public:
    ScannedCells(const StoredLayout& layout, const WhereClause* where)
        : names_(layout.cellNames()), cells_(names_.size()), keyed_(!layout.keyColumn.empty()) {
        auto all = std::make_unique<AstParser::BoundWhere>(where, names_);
        inPlace_ = !(keyed_ && all->reads(0));
        // A name given twice stands for its last cell, so without a read of the key column the
        // stored columns alone bind every name as the whole row does.
        where_ = inPlace_ && keyed_ ? std::make_unique<AstParser::BoundWhere>(where, layout.columns) : std::move(all);
    }
    ScannedCells(const ScannedCells&) = delete;
    ScannedCells& operator=(const ScannedCells&) = delete;

    // Whether record passes the WHERE test. When it does, every cell holds, the row id's text
    // too, until the next call.
    bool matches(const ScannedView& record) {
        if (inPlace_) {
            if (!where_->matches(record.texts.data())) return false;
            if (keyed_) rowIdText(record.rowId);
            gather(record);
            return true;
        }
        rowIdText(record.rowId);
        gather(record);
        return where_->matches(cells_.data());
    }

    bool keyed() const { return keyed_; }
    const std::vector<std::string>& names() const { return names_; }
    std::string_view cell(std::size_t i) const { return cells_[i]; }

private:
    void gather(const ScannedView& record) {
        std::copy(record.texts.begin(), record.texts.end(), cells_.begin() + (keyed_ ? 1 : 0));
    }
    void rowIdText(std::int64_t rowId) {
        const auto end = std::to_chars(digits_, digits_ + sizeof digits_, rowId).ptr;
        cells_[0] = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
    }

    std::vector<std::string> names_;
    std::vector<std::string_view> cells_;
    std::unique_ptr<AstParser::BoundWhere> where_;
    bool keyed_;
    bool inPlace_ = true;
    char digits_[24];
};
