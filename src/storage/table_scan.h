#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_names.h"
#include "storage/index_record.h"

// The three files of a relational table (doc/table_files.md, TableFile in storage/file_names.h):
// the index file of fixed-size records, the data file of raw cell texts, the delete file of one
// tombstone byte per record. Rows are appended, never rewritten in place.

// What a table's records hold, from the cached schema.
struct StoredLayout {
    std::string keyColumn;             // primary-key column (its value is the row id); "" for none
    std::vector<std::string> columns;  // stored (non-key) columns in ascending byte order
    bool known = false;                // the table has columns in the cached schema

    // R bytes per record (storage/index_record.h).
    std::int64_t recordSize() const { return IndexRecord::size(columns.size()); }

    // The cells of a row as a WHERE test reads them: the key column's (the row id's text)
    // first when there is one, then the stored columns'.
    std::vector<std::string> cellNames() const {
        std::vector<std::string> names;
        if (!keyColumn.empty()) names.push_back(keyColumn);
        names.insert(names.end(), columns.begin(), columns.end());
        return names;
    }
};

// One live record handed to a scan's visitor. Valid only during the call; texts are reused
// from record to record.
struct ScannedRecord {
    std::int64_t position = 0;  // k: the record's number, its byte in the delete file
    std::int64_t offset = 0;    // k * R: its first byte in the index file
    std::int64_t rowId = 0;     // the key column's value (as decimal text) when it has one
    std::vector<std::string> texts;  // texts[j] belongs to StoredLayout::columns[j]
};

// Returns false to stop the scan early.
using RecordVisitor = std::function<bool(const ScannedRecord&)>;

// One live record as the scan reads it, without copying its texts. Valid only during the
// call: the views lead into the scan's buffers, which the next record reuses.
struct ScannedView {
    std::int64_t position = 0;
    std::int64_t offset = 0;
    std::int64_t rowId = 0;
    std::vector<std::string_view> texts;  // texts[j] belongs to StoredLayout::columns[j]
};

namespace PagerHandler {

// Size of the file in bytes. Throws std::runtime_error "Cannot get the size of " + path +
// ": " + reason when the file system cannot tell (a missing file included), so that a
// failure never reads as an empty table.
std::int64_t getFileSize(const std::string& path);

// Key column and stored columns of table in database, from globalTableCache. The last
// column flagged primary key is the key column.
StoredLayout storedLayout(const std::string& database, const std::string& table);

// The row-scan rule, the one way to read a table: visits each live record of table in
// database, in file order. N = size of the index file / R (a partial record at the end is not a
// record); record k is dead when byte k of the delete file is 1. A table unknown to the cached
// schema has no records. A damaged record (an end below its start or past the data file, a
// row id below 1 or at the largest 64-bit value) fails the scan with std::runtime_error.
// Allocates nothing per record beyond the texts.
// The caller holds the table's lock.
void scanRows(const std::string& database, const std::string& table, const RecordVisitor& visit);

// The reading side of scanRowViews: the table's open files, a block of index records at a
// time, and a window over the data file that most records' texts lie in. A record whose texts
// all lie in the window is viewed in line; any other takes the checked path out of line.
class RowScan {
public:
    // Opens the files; a table unknown to the cached schema has no blocks.
    RowScan(const std::string& database, const std::string& table);
    ~RowScan();
    RowScan(const RowScan&) = delete;
    RowScan& operator=(const RowScan&) = delete;

    // Reads the next block of records with their tombstones; false after the last.
    bool nextBlock();
    std::int64_t blockRecords() const { return count_; }

    // Views record i of the block into record(); false when it is dead.
    bool load(std::int64_t i) {
        if (dead_[static_cast<std::size_t>(i)] == 1) return false;
        const unsigned char* at = block_ + i * recordSize_;
        record_.position = first_ + i;
        record_.offset = record_.position * recordSize_;
        record_.rowId = IndexRecord::rowId(at);
        // One unsigned compare a bound: windowStart <= start <= end <= windowEnd. The window
        // lies within the data file, so a record that passes is not damaged.
        const auto windowStart = static_cast<std::uint64_t>(windowStart_);
        const auto windowLength = static_cast<std::uint64_t>(windowLength_);
        bool held = static_cast<std::uint64_t>(record_.rowId) - 1 <
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1);
        for (std::size_t j = 0; j < columns_ && held; ++j) {
            const std::uint64_t start = static_cast<std::uint64_t>(IndexRecord::start(at, j)) - windowStart;
            const std::uint64_t end = static_cast<std::uint64_t>(IndexRecord::end(at, j)) - windowStart;
            held = start <= end && end <= windowLength;
            if (held) record_.texts[j] = std::string_view(window_ + start, static_cast<std::size_t>(end - start));
        }
        if (!held) loadChecked(at);
        return true;
    }
    const ScannedView& record() const { return record_; }

private:
    struct Files;
    // The record at `at` with every check: fails on damage, reads texts outside the window.
    void loadChecked(const unsigned char* at);

    std::unique_ptr<Files> files_;
    std::int64_t recordSize_ = 0;
    std::size_t columns_ = 0;
    std::int64_t records_ = 0;
    std::int64_t first_ = 0;  // the block's first record
    std::int64_t count_ = 0;  // and how many it holds
    const unsigned char* block_ = nullptr;
    const unsigned char* dead_ = nullptr;
    const char* window_ = nullptr;  // the data file's bytes [windowStart_, windowStart_ + windowLength_)
    std::int64_t windowStart_ = 0;
    std::int64_t windowLength_ = 0;
    ScannedView record_;
};

// scanRows for a visitor that only reads the texts while it runs: same records, same failures,
// no copy of a text. Allocates nothing per record. visit(const ScannedView&) returns false to
// stop the scan early.
template <typename Visit>
void scanRowViews(const std::string& database, const std::string& table, Visit&& visit) {
    RowScan scan(database, table);
    while (scan.nextBlock())
        for (std::int64_t i = 0; i < scan.blockRecords(); ++i)
            if (scan.load(i) && !visit(scan.record())) return;
}

}  // namespace PagerHandler
