#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file_bytes.h"

// The layout of one record of a table's index file (doc/table_files.md): the row id, then for
// each stored column j the start and the end offset of its text in the data file, every field a
// 64-bit little-endian integer. The one place that knows where a field lies. Inline and free of
// allocation: the row scan and the appends call it for every field.
namespace IndexRecord {

inline constexpr std::size_t fieldBytes = 8;          // every field's width
inline constexpr std::size_t rowIdBytes = fieldBytes;  // the row id leads the record

// R: the bytes of a record of a table with columns stored columns.
constexpr std::int64_t size(std::size_t columns) {
    return static_cast<std::int64_t>(rowIdBytes + 2 * fieldBytes * columns);
}

// Where column j's start and end offsets lie within the record.
constexpr std::size_t startAt(std::size_t j) { return rowIdBytes + 2 * fieldBytes * j; }
constexpr std::size_t endAt(std::size_t j) { return startAt(j) + fieldBytes; }

inline std::int64_t rowId(const unsigned char* record) { return FileBytes::loadLittle(record); }
inline std::int64_t start(const unsigned char* record, std::size_t j) {
    return FileBytes::loadLittle(record + startAt(j));
}
inline std::int64_t end(const unsigned char* record, std::size_t j) { return FileBytes::loadLittle(record + endAt(j)); }

inline void setRowId(unsigned char* record, std::int64_t rowId) { FileBytes::storeLittle(record, rowId); }
inline void setSpan(unsigned char* record, std::size_t j, std::int64_t start, std::int64_t end) {
    FileBytes::storeLittle(record + startAt(j), start);
    FileBytes::storeLittle(record + endAt(j), end);
}

}  // namespace IndexRecord
