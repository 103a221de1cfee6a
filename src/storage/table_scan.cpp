/*
 * Reads a table's rows in file order from its three files: fixed-size index records whose
 * per-column spans point into the data file, and a delete file of one byte per record. RowScan
 * opens the files, nextBlock loads a block of index records with their delete bytes, and
 * loadChecked checks one record and points its texts into the data file through DataReader's
 * window. storedLayout supplies the column order and record size both rely on. scanRows copies the
 * views into owned strings for visitors that keep them.
 */
#include "storage/table_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/file_io.h"
#include "base/load_order.h"
#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/index_record.h"
#include "storage/my_utility.h"
#include "storage/stored_columns.h"
#include "storage/table_records.h"

namespace {

using FileIo::FileDescriptor;
using FileIo::openFile;
using FileIo::readAllAt;
using FileIo::readSomeAt;
using TableRecords::rowIdInRange;
using TableRecords::rowIdOutOfRange;

// Returns -1 instead of throwing, so the caller can report errno with the path it knows.
std::int64_t sizeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Texts of a scan are read through one window over the data file: rows are appended in
// order, so a record's texts, and consecutive records, mostly lie in the same window. The
// window moves only between records, so the views of one record are valid together; a record
// whose texts span more than the window has them read apart.
class DataReader {
public:
    DataReader(int fd, std::int64_t fileSize, std::size_t columns)
        : fd_(fd), fileSize_(fileSize), window_(kWindow), apart_(columns) {}

    // Points views[j] at the bytes [spans[j].first, spans[j].second) of the data file, which
    // lie within the file; [low, high) covers every non-empty one. False on a failed read.
    bool read(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t low,
              std::int64_t high, std::vector<std::string_view>& views) {
        // The window is refilled only when the record's covered bytes leave it. Example: with a
        // window of [0, 65536) and a record covering [65000, 66000), the window is refilled
        // starting at 65000.
        if (low < windowStart_ || high > windowStart_ + windowLength_) {
            // A record covering more than 64 KiB can never fit, so its texts are read one span at
            // a time instead.
            if (high - low > static_cast<std::int64_t>(kWindow)) return readApart(spans, views);
            if (!fill(low, high)) return false;
        }
        for (std::size_t j = 0; j < spans.size(); ++j) views[j] = inWindow(spans[j]);
        return true;
    }

    // The window: the data file's bytes [windowStart(), windowStart() + windowLength()).
    std::int64_t fileSize() const { return fileSize_; }
    const char* windowData() const { return window_.data(); }
    std::int64_t windowStart() const { return windowStart_; }
    std::int64_t windowLength() const { return windowLength_; }

private:
    static constexpr std::size_t kWindow = 1 << 16;

    // An empty span gets an empty view, with no pointer into the window, which may not hold its
    // offset.
    std::string_view inWindow(const std::pair<std::int64_t, std::int64_t>& span) const {
        if (span.second == span.first) return {};
        return {window_.data() + (span.first - windowStart_), static_cast<std::size_t>(span.second - span.first)};
    }

    bool fill(std::int64_t low, std::int64_t high) {
        // The read is clipped at the file's end. Since high never exceeds the file size, want is
        // still at least high - low.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, fileSize_ - low));
        const ssize_t got = readSomeAt(fd_, window_.data(), want, low);
        // A short read, or -1 on failure, that does not reach high fails the record and leaves the
        // old window unchanged.
        if (got < high - low) return false;
        windowStart_ = low;
        windowLength_ = got;
        return true;
    }

    // Spans already inside the window keep their views. The rest go into apart_[j], one buffer per
    // column, so the views stay valid until the next record reuses them.
    bool readApart(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans,
                   std::vector<std::string_view>& views) {
        for (std::size_t j = 0; j < spans.size(); ++j) {
            const auto [start, end] = spans[j];
            if (end == start || (start >= windowStart_ && end <= windowStart_ + windowLength_)) {
                views[j] = inWindow(spans[j]);
                continue;
            }
            std::string& text = apart_[j];
            text.resize(static_cast<std::size_t>(end - start));
            if (!readAllAt(fd_, text.data(), text.size(), start)) return false;
            views[j] = text;
        }
        return true;
    }

    int fd_;
    std::int64_t fileSize_;
    std::vector<char> window_;
    std::int64_t windowStart_ = 0;
    std::int64_t windowLength_ = 0;
    std::vector<std::string> apart_;  // texts of a record too wide for the window
};

}  // namespace

namespace PagerHandler {

// Throws with the path and strerror text when stat fails.
std::int64_t getFileSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("Cannot get the size of " + path + ": " + std::strerror(errno));
    return st.st_size;
}

// known stays false when the table has no schema or the schema has no columns; RowScan then scans
// nothing. The key column follows the last rule, so it matches INSERT and the index build.
StoredLayout storedLayout(const std::string& database, const std::string& table) {
    StoredLayout layout;
    const TableSchema* schema = findTableSchema(database, table);
    if (schema == nullptr || schema->columns.empty()) return layout;
    layout.known = true;
    std::vector<const TableGlobalColumnNode*> stored;
    if (const TableGlobalColumnNode* key = storedColumns(schema->columns, KeyColumnRule::last, stored))
        layout.keyColumn = key->name;
    for (const TableGlobalColumnNode* column : stored) layout.columns.push_back(column->name);
    return layout;
}

// data is declared before reader, so reader is built from the already moved-in descriptor.
struct RowScan::Files {
    Files(FileDescriptor indexFile, FileDescriptor dataFile, FileDescriptor deleteFile, std::int64_t dataSize,
          std::size_t columns)
        : index(std::move(indexFile)),
          data(std::move(dataFile)),
          tombstones(std::move(deleteFile)),
          reader(data.get(), dataSize, columns),
          spans(columns) {}
    std::string table;
    std::string indexPath;
    std::string dataPath;
    std::string deletePath;
    std::vector<std::string> columnNames;
    FileDescriptor index;
    FileDescriptor data;
    FileDescriptor tombstones;
    DataReader reader;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::vector<unsigned char> block;
    std::vector<unsigned char> dead;
    // Also the size of dead, one byte per record of a block.
    std::int64_t blockRecords = 0;  // the most a block holds
};

// When the layout is unknown or there are no records, files_ stays null and nextBlock returns
// false at once.
RowScan::RowScan(const std::string& database, const std::string& table) {
    StoredLayout layout = storedLayout(database, table);
    if (!layout.known) return;
    const std::string indexPath = tableFilePath(database, table, TableFile::index);
    const std::string dataPath = tableFilePath(database, table, TableFile::data);
    const std::string deletePath = tableFilePath(database, table, TableFile::tombstones);
    recordSize_ = layout.recordSize();
    // A trailing partial record is dropped by the division. Example: a 100-byte index with 24-byte
    // records gives 4 records, and the last 4 bytes are ignored.
    records_ = getFileSize(indexPath) / recordSize_;
    if (records_ == 0) return;

    FileDescriptor index = openFile(indexPath, O_RDONLY);
    if (!index.isOpen()) throw std::runtime_error("Failed to open index file: " + indexPath);
    FileDescriptor data = openFile(dataPath, O_RDONLY);
    if (!data.isOpen()) throw std::runtime_error("Failed to open data file: " + dataPath);
    // A missing delete file tombstones nothing.
    FileDescriptor tombstones = openFile(deletePath, O_RDONLY);
    // The closed descriptor makes nextBlock skip the delete read, so every record stays live.
    if (!tombstones.isOpen() && errno != ENOENT) throw std::runtime_error("Failed to open delete file: " + deletePath);
    // The data size is taken once here, and every span loadChecked sees is checked against it.
    const std::int64_t dataSize = sizeOf(data.get());
    if (dataSize < 0) throw std::runtime_error("Cannot get the size of " + dataPath + ": " + std::strerror(errno));

    columns_ = layout.columns.size();
    files_ = std::make_unique<Files>(std::move(index), std::move(data), std::move(tombstones), dataSize, columns_);
    files_->table = table;
    files_->indexPath = indexPath;
    files_->dataPath = dataPath;
    files_->deletePath = deletePath;
    files_->columnNames = std::move(layout.columns);
    // Blocks of 256 KiB: few reads, and a block still sits in the cache while its records are used.
    files_->blockRecords = std::max<std::int64_t>(1, (1 << 18) / recordSize_);
    files_->block.resize(static_cast<std::size_t>(files_->blockRecords * recordSize_));
    files_->dead.resize(static_cast<std::size_t>(files_->blockRecords));
    block_ = files_->block.data();
    dead_ = files_->dead.data();
    // Sized to the column count so DataReader can set views[j] for each column.
    record_.texts.resize(columns_);
}

RowScan::~RowScan() = default;

bool RowScan::nextBlock() {
    if (files_ == nullptr) return false;
    // Moves past the block just used. count_ is how many records that block held.
    first_ += count_;
    if (first_ >= records_) return false;
    count_ = std::min(files_->blockRecords, records_ - first_);
    // The index read must be complete; a short read throws.
    if (!readAllAt(files_->index.get(), files_->block.data(), static_cast<std::size_t>(count_ * recordSize_),
                first_ * recordSize_))
        throw std::runtime_error("Failed to read index file: " + files_->indexPath);
    // Clearing first means records past a short delete file's end count as live, since readSomeAt
    // may fill fewer bytes than asked.
    std::fill(files_->dead.begin(), files_->dead.end(), 0);
    if (files_->tombstones.isOpen() &&
        readSomeAt(files_->tombstones.get(), files_->dead.data(), static_cast<std::size_t>(count_), first_) < 0)
        throw std::runtime_error("Failed to read delete file: " + files_->deletePath);
    return true;
}

// Throws on a row id out of range or a span outside the data file before any text is read.
void RowScan::loadChecked(const unsigned char* at) {
    if (!rowIdInRange(record_.rowId)) throw rowIdOutOfRange(record_.position, files_->table, record_.rowId);
    const std::int64_t dataSize = files_->reader.fileSize();
    // If every text is empty, low stays at the file size and high at 0, so the window is never
    // moved.
    std::int64_t low = dataSize, high = 0;  // the bytes the record's non-empty texts cover
    for (std::size_t j = 0; j < columns_; ++j) {
        const std::int64_t start = IndexRecord::start(at, j);
        const std::int64_t end = IndexRecord::end(at, j);
        if (start < 0 || end < start || end > dataSize)
            throw std::runtime_error(formatText(
                "Damaged record {} of table {}: column {} spans bytes {} to {} of a {}-byte data file",
                record_.position, files_->table, files_->columnNames[j], start, end, dataSize));
        files_->spans[j] = {start, end};
        // Example: spans [10,20), [20,20) and [30,45) give low 10 and high 45. The empty span
        // widens nothing.
        if (end > start) {
            low = std::min(low, start);
            high = std::max(high, end);
        }
    }
    if (!files_->reader.read(files_->spans, low, high, record_.texts))
        throw std::runtime_error("Failed to read data file: " + files_->dataPath);
    // Copied after the read so the scan's fields describe the window the views now point into.
    window_ = files_->reader.windowData();
    windowStart_ = files_->reader.windowStart();
    windowLength_ = files_->reader.windowLength();
}

// One ScannedRecord is reused across rows, and each assign copies the texts out of the window. The
// visitor's result is passed back so it can stop the scan.
void scanRows(const std::string& database, const std::string& table, const RecordVisitor& visit) {
    ScannedRecord record;
    scanRowViews(database, table, [&](const ScannedView& view) {
        record.position = view.position;
        record.offset = view.offset;
        record.rowId = view.rowId;
        record.texts.resize(view.texts.size());
        for (std::size_t j = 0; j < view.texts.size(); ++j) record.texts[j].assign(view.texts[j]);
        return visit(record);
    });
}

}  // namespace PagerHandler
