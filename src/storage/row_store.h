#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_bytes.h"
#include "statements/statements.h"

// The three files of a relational table (doc/table_files.md): ".index" of fixed-size records,
// ".data" of raw cell texts, ".delete" of one tombstone byte per record. Rows are appended,
// never rewritten in place.

// What a table's records hold, from the cached schema.
struct StoredLayout {
    std::string keyColumn;             // primary-key column (its value is the row id); "" for none
    std::vector<std::string> columns;  // stored (non-key) columns in ascending byte order
    bool known = false;                // the table has columns in the cached schema

    // R = 8 + 16 * n bytes per record.
    std::int64_t recordSize() const { return 8 + 16 * static_cast<std::int64_t>(columns.size()); }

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
    std::int64_t position = 0;  // k: the record's number, its byte in ".delete"
    std::int64_t offset = 0;    // k * R: its first byte in ".index"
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

// One cell of a new row: (column name, (value text, feeds the column's unique index)).
using Cell = std::pair<std::string, std::pair<std::string, bool>>;

namespace PagerHandler {

// Serialise every append of every table; taken in this order, inside the table's lock.
extern std::mutex tableIndexMutex;
extern std::mutex tableDataMutex;

// tableDirectory/database/table + suffix (".index", ".data", ".delete").
std::string tableFilePath(const std::string& database, const std::string& table, const char* suffix);

// The key of a text in an integer index tree: the text read as a signed decimal (leading
// blanks and a sign allowed, the first non-digit ends it); 0 when there is no number or it is
// out of range.
long integerIndexKey(const std::string& text);

// Size of the file in bytes. Throws std::runtime_error "Cannot get the size of " + path +
// ": " + reason when the file system cannot tell (a missing file included), so that a
// failure never reads as an empty table.
std::int64_t getFileSize(const std::string& path);

// Key column and stored columns of table in database, from globalTableCache. The last
// column flagged primary key is the key column.
StoredLayout storedLayout(const std::string& database, const std::string& table);

// The row-scan rule, the one way to read a table: visits each live record of table in
// database, in file order. N = size of ".index" / R (a partial record at the end is not a
// record); record k is dead when byte k of ".delete" is 1. A table unknown to the cached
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
        record_.rowId = FileBytes::loadLittle(at);
        // One unsigned compare a bound: windowStart <= start <= end <= windowEnd. The window
        // lies within the data file, so a record that passes is not damaged.
        const auto windowStart = static_cast<std::uint64_t>(windowStart_);
        const auto windowLength = static_cast<std::uint64_t>(windowLength_);
        bool held = static_cast<std::uint64_t>(record_.rowId) - 1 <
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1);
        for (std::size_t j = 0; j < columns_ && held; ++j) {
            const std::uint64_t start = static_cast<std::uint64_t>(FileBytes::loadLittle(at + 8 + 16 * j)) - windowStart;
            const std::uint64_t end = static_cast<std::uint64_t>(FileBytes::loadLittle(at + 16 + 16 * j)) - windowStart;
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

// Appends one row (cells in stored-column order) to table of the current database and feeds
// the key column's and the flagged cells' index trees. keyColumn is "" without a key column.
// Row id: the last whole record's + 1, or 1; a last id out of range (as for the scan) is
// refused before anything is written. A partial record left at the end of ".index" by
// an interrupted append is cut away first; an append that fails part-way cuts both files
// back. Takes tableIndexMutex, then tableDataMutex; the caller holds the table's lock. What it
// remembers of the files between statements is checked against them first (doc/table_files.md,
// "Open files").
void insertRow(std::string keyColumn, std::vector<Cell> cells, std::string table);

// Rows staged for one appendRows: their texts one after the other, each row's in stored-column
// order as ".data" takes them, and where each text ends among them.
struct StagedRows {
    std::size_t columns = 0;         // cells per row
    std::string texts;
    std::vector<std::int64_t> ends;  // ends[i * columns + j]: end of row i's text j within texts
    std::size_t rows() const { return columns == 0 ? 0 : ends.size() / columns; }
    void clear() {
        texts.clear();
        ends.clear();
    }
};

// The rows appendRows made whole: the first `appended`, as the records from recordStart on under
// the row ids from firstRowId on. failure is "" when all were; else it holds the text of the
// failure that stopped the next one, which left nothing of it or of the rows after it.
struct AppendedRows {
    std::size_t appended = 0;
    std::int64_t firstRowId = 0;
    std::int64_t recordStart = 0;
    std::string failure;
};

// insertRow for rows, in their order, without feeding the index trees (indexRow does that, row
// by row): one write of their live bytes to ".delete", one of their texts to ".data" and one of
// their records to ".index", so the files end as after as many insertRow calls, byte for byte.
// A failure part-way keeps the rows before it whole and cuts the rest back, as those calls would
// have; one that leaves no row appended throws insertRow's text instead. Takes both append
// mutexes; the caller holds the table's lock.
AppendedRows appendRows(const std::string& table, const StagedRows& rows);

// Keeps what insertRow learns about table's files (current database) across the appends of one
// statement that holds the table's lock from start to end (UPDATE's new versions): only that
// statement changes the files meanwhile, so every append after the first takes the files, their
// sizes and the last row id from the append before instead of asking the file system again.
// An append that fails ends that: the next one asks again. A run holds for the thread that
// made it, until it is destroyed.
struct AppendRunState;
class AppendRun {
public:
    explicit AppendRun(const std::string& table);
    ~AppendRun();
    AppendRun(const AppendRun&) = delete;
    AppendRun& operator=(const AppendRun&) = delete;

private:
    std::unique_ptr<AppendRunState> state_;
    AppendRunState* previous_;
};

// Feeds the index trees of table (current database) with the row whose record starts at
// recordOffset, as insertRow does for the row it appends.
void indexRow(const std::string& table, const std::string& keyColumn, const std::vector<Cell>& cells,
              std::int64_t rowId, std::int64_t recordOffset);

}  // namespace PagerHandler

namespace CommandRunner {

// INSERT: checks that the statement names exactly the table's non-key columns and appends
// the row under the table's lock. Throws the INSERT texts (doc/table_files.md); refuses HFT
// tables, whose ".data" holds tick records.
void generateInsertTableStatement(const std::unique_ptr<InsertStatement>& statement);

}  // namespace CommandRunner
