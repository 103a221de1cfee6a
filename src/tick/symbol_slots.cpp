/*
 * Holds the table column for each symbol slot and rewrites a column's layout: layoutVersion rises
 * by one before the fields change and by two after, the last a release store, so a reader
 * comparing versions before and after can detect a layout written under it.
 */
#include "tick/symbol_slots.h"

#include <stdexcept>

#include "base/load_order.h"

namespace HFT {

std::array<TableColumn, kSymbolSlots> symbolAccessArray QUORCORE_LOAD_B(8);

void TableColumn::checkFits(std::span<const std::int64_t> columnPrecision) {
    // Too many precisions throw before any field or version changes.
    if (columnPrecision.size() > static_cast<std::size_t>(kMaxColumns))
        throw std::length_error("an HFT table holds at most 16 columns");
}

void TableColumn::publishLayout(std::int32_t id, std::span<const std::int64_t> columnPrecision, bool withTop) {
    checkFits(columnPrecision);
    const std::uint32_t version = layoutVersion.load(std::memory_order_relaxed);
    // The fields' release stores keep this odd mark before them for a reader that sees one.
    layoutVersion.store(version + 1, std::memory_order_relaxed);
    std::copy(columnPrecision.begin(), columnPrecision.end(), precision);
    // Stale precisions past the new count are zeroed.
    std::fill(precision + columnPrecision.size(), precision + kMaxColumns, 0);
    for (auto& word : top) word.store(-1, std::memory_order_relaxed);
    hasTop.store(withTop ? 1 : 0, std::memory_order_release);
    columnCount.store(static_cast<std::int32_t>(columnPrecision.size()), std::memory_order_release);
    symbol.store(id, std::memory_order_release);
    layoutVersion.store(version + 2, std::memory_order_release);
}

}  // namespace HFT
