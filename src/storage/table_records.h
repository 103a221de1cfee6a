#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/text_format.h"

// What the scan and the appends both check the table files' records by. Internal to the table
// store: callers include storage/row_store.h.
namespace TableRecords {

// Ids start at 1 and the largest 64-bit value has no successor: anything else is damage.
inline bool rowIdInRange(std::int64_t rowId) { return rowId > 0 && rowId < std::numeric_limits<std::int64_t>::max(); }

inline std::runtime_error rowIdOutOfRange(std::int64_t position, const std::string& table, std::int64_t rowId) {
    return std::runtime_error(
        formatText("Damaged record {} of table {}: row id {} is out of range", position, table, rowId));
}

}  // namespace TableRecords
