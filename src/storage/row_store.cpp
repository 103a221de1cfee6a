/*
 * Reads and appends the rows of a table kept in three files: an index file of fixed-size records
 * (a row id, then a start and end offset for each non-key column, all 64-bit little-endian), a
 * data file holding the cell texts one after another, and a delete file holding one byte per row.
 * scanRowViews walks the index in chunks, skips records whose delete byte is 1, checks each row id
 * and text span, and hands the visitor views into texts read through DataReader's window; scanRows
 * copies those views into owned strings. insertRow appends one row under tableIndexMutex and then
 * tableDataMutex, writing the live byte, then the texts, then the record. Under an active
 * AppendRun for the same table and database, insertRow takes the files, sizes and last row id from
 * the previous append instead of asking the file system. generateInsertTableStatement matches an
 * INSERT's columns against the table's name-sorted non-key columns before calling insertRow.
 */
#include "storage/row_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <variant>

#include "frontdoor/load_order.h"
#include "language/text_format.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"

namespace PagerHandler {
// insertRow takes this mutex before tableDataMutex on both of its paths, so all appends lock the
// two in the same order.
constinit std::mutex tableIndexMutex;  // row B13: constant, no code at load
constinit std::mutex tableDataMutex;
}  // namespace PagerHandler

namespace {

// Every integer in ".index" is 64-bit little-endian.
std::int64_t loadLittle(const unsigned char* from) {
    // memcpy reads the eight bytes at any alignment; on a big-endian host they are swapped, so
    // bytes 01 00 00 00 00 00 00 00 always load as 1.
    std::uint64_t v;
    std::memcpy(&v, from, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return static_cast<std::int64_t>(v);
}

// The inverse of loadLittle: the value is written least significant byte first on every host.
void storeLittle(unsigned char* to, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(to, &v, sizeof v);
}

// Owns a descriptor returned by ::open and closes it on destruction, so each throw in scanRowViews
// closes the files opened before it. A failed open (-1) closes nothing, and copying is deleted so
// that no descriptor is closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_;
};

// Transfers exactly length bytes at offset with io (pread or pwrite); false on an error or an
// early end of file.
template <typename Io, typename Byte>
bool wholeAt(Io io, int fd, Byte* p, std::size_t length, std::int64_t offset, std::size_t* done = nullptr) {
    // pread and pwrite may move fewer bytes than asked, so the loop advances the pointer, length
    // and offset until all are done. EINTR retries the call, and a return of 0 (end of file on a
    // read) counts as failure. done also counts the bytes of a transfer that later fails.
    while (length > 0) {
        const ssize_t n = io(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
        if (done != nullptr) *done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    return wholeAt(::pread, fd, static_cast<char*>(to), length, offset);
}

// done, when given, counts the bytes that reached the file.
bool writeAt(int fd, const void* from, std::size_t length, std::int64_t offset, std::size_t* done = nullptr) {
    return wholeAt(::pwrite, fd, static_cast<const char*>(from), length, offset, done);
}

// Reads up to length bytes at offset and returns how many there were; -1 on an error.
ssize_t readSomeAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    // Unlike readAt, an early end of file is not a failure: the loop stops and returns the short
    // count. Both the delete file and the window fill depend on this.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, static_cast<char*>(to) + done, length - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// -1 when fstat fails; errno then holds fstat's error for the caller's message.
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
    // The window buffer is allocated once at 64 KiB; apart_ keeps one string per column for
    // records that are too wide for the window.
    DataReader(int fd, std::int64_t fileSize, std::size_t columns)
        : fd_(fd), fileSize_(fileSize), window_(kWindow), apart_(columns) {}

    // Points views[j] at the bytes [spans[j].first, spans[j].second) of the data file, which
    // lie within the file; [low, high) covers every non-empty one. False on a failed read.
    bool read(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t low,
              std::int64_t high, std::vector<std::string_view>& views) {
        // Refills only when [low, high) is not wholly inside the window. Example: a window over
        // bytes 0 to 65536 and a record over 65500 to 65600 makes the window start again at 65500.
        if (low < windowStart_ || high > windowStart_ + windowLength_) {
            // A record whose texts span more than 65536 bytes cannot fit in one window, so its
            // columns are read one by one.
            if (high - low > static_cast<std::int64_t>(kWindow)) return readApart(spans, views);
            if (!fill(low, high)) return false;
        }
        for (std::size_t j = 0; j < spans.size(); ++j) views[j] = inWindow(spans[j]);
        return true;
    }

    // Whether [start, end) lies in the window, and a view of it there.
    bool holds(std::int64_t start, std::int64_t end) const {
        return start >= windowStart_ && end <= windowStart_ + windowLength_;
    }
    std::string_view view(std::int64_t start, std::int64_t end) const {
        return {window_.data() + (start - windowStart_), static_cast<std::size_t>(end - start)};
    }

private:
    static constexpr std::size_t kWindow = 1 << 16;

    std::string_view inWindow(const std::pair<std::int64_t, std::int64_t>& span) const {
        // An empty span gets an empty view without touching the window, because its offsets may
        // lie outside it, for example at the end of the file.
        if (span.second == span.first) return {};
        return {window_.data() + (span.first - windowStart_), static_cast<std::size_t>(span.second - span.first)};
    }

    bool fill(std::int64_t low, std::int64_t high) {
        // The read is capped by the bytes left in the file as measured when the scan began. A
        // result of -1, or fewer bytes than the record needs, fails the read and leaves the window
        // as it was.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, fileSize_ - low));
        const ssize_t got = readSomeAt(fd_, window_.data(), want, low);
        if (got < high - low) return false;
        windowStart_ = low;
        windowLength_ = got;
        return true;
    }

    bool readApart(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans,
                   std::vector<std::string_view>& views) {
        for (std::size_t j = 0; j < spans.size(); ++j) {
            const auto [start, end] = spans[j];
            // Texts already inside the window stay views. Only the others are copied into
            // apart_[j], which stays valid until the next wide record reuses that column's string.
            if (end == start || (start >= windowStart_ && end <= windowStart_ + windowLength_)) {
                views[j] = inWindow(spans[j]);
                continue;
            }
            std::string& text = apart_[j];
            text.resize(static_cast<std::size_t>(end - start));
            if (!readAt(fd_, text.data(), text.size(), start)) return false;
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

// What the appends of an AppendRun know after the first: the open files and where the next
// record, its texts and its id go.
struct AppendRunState {
    std::string database;
    std::string table;
    bool known = false;  // set by an append that succeeded, cleared by one that failed
    std::shared_ptr<const FileCache::OpenFile> index;
    std::shared_ptr<const FileCache::OpenFile> data;
    std::shared_ptr<const FileCache::OpenFile> tombstones;
    std::int64_t recordSize = 0;
    std::int64_t indexSize = 0;
    std::int64_t dataSize = 0;
    std::int64_t lastRowId = 0;
};

}  // namespace PagerHandler

namespace {

thread_local PagerHandler::AppendRunState* activeRun = nullptr;

// Ids start at 1 and the largest 64-bit value has no successor: anything else is damage.
bool rowIdInRange(std::int64_t rowId) { return rowId > 0 && rowId < std::numeric_limits<std::int64_t>::max(); }

std::runtime_error rowIdOutOfRange(std::int64_t position, const std::string& table, std::int64_t rowId) {
    return std::runtime_error(
        formatText("Damaged record {} of table {}: row id {} is out of range", position, table, rowId));
}

}  // namespace

namespace PagerHandler {

void indexRow(const std::string& table, const std::string& keyColumn, const std::vector<Cell>& cells,
              std::int64_t rowId, std::int64_t recordOffset) {
    // 8 bytes of row id plus 16 per column for its start and end; three columns give a 56-byte
    // record.
    const std::int64_t recordSize = 8 + 16 * static_cast<std::int64_t>(cells.size());
    const IndexNode node{recordOffset, static_cast<std::uint16_t>(recordOffset + recordSize)};
    ColumnIndexes* indexes = findTableIndexes(currentDatabase, table);
    // A table with no registered indexes has no trees to feed.
    if (indexes == nullptr) return;
    // Looks up the column's tree and inserts the node under the key type that tree holds: a
    // LongIndexTree takes longKey, any other takes textKey. A column with no entry, or one with an
    // empty tree pointer, is skipped.
    auto feed = [&](const std::string& column, long longKey, const std::string& textKey) {
        const auto entry = indexes->find(column);
        if (entry == indexes->end()) return;
        std::visit(
            [&](const auto& tree) {
                if (!tree) return;
                if constexpr (std::is_same_v<std::decay_t<decltype(*tree)>, LongIndexTree>)
                    tree->insert(longKey, node);
                else
                    tree->insert(textKey, node);
            },
            entry->second.first);
    };
    // The key column's tree is keyed by the row id, as a number or as decimal text. Among the
    // other cells, only those flagged for a unique index feed their column's tree.
    if (!keyColumn.empty()) feed(keyColumn, static_cast<long>(rowId), std::to_string(rowId));
    for (const Cell& cell : cells)
        if (cell.second.second) feed(cell.first, integerIndexKey(cell.second.first), cell.second.first);
}

long integerIndexKey(const std::string& text) {
    // errno is cleared first because strtoll sets it only on error. Examples: "  42abc" gives 42,
    // "abc" gives 0 since no digit was read, and a value past the long long range gives 0 through
    // ERANGE.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str()) return 0;
    return static_cast<long>(value);
}

std::string tableFilePath(const std::string& database, const std::string& table, const char* suffix) {
    // For example, database d, table t and suffix ".index" give tableDirectory + "/d/t.index".
    return tableDirectory + "/" + database + "/" + table + suffix;
}

std::int64_t getFileSize(const std::string& path) {
    struct stat st{};
    // A missing or unreadable path throws with the system's error text instead of returning a
    // size.
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("Cannot get the size of " + path + ": " + std::strerror(errno));
    return st.st_size;
}

StoredLayout storedLayout(const std::string& database, const std::string& table) {
    StoredLayout layout;
    const TableSchema* schema = findTableSchema(database, table);
    // An unknown table, or one with no columns, stays unknown, and a scan of it visits nothing.
    if (schema == nullptr || schema->second.empty()) return layout;
    layout.known = true;
    for (const auto& column : schema->second) {
        if (column->primaryKey)
            layout.keyColumn = column->name;
        else
            layout.columns.push_back(column->name);
    }
    // Sorted by name, the columns follow the order in which generateInsertTableStatement lays out
    // a row's cells. The key column is kept apart and has no span in the record.
    std::sort(layout.columns.begin(), layout.columns.end());
    return layout;
}

void scanRowViews(const std::string& database, const std::string& table, const ViewVisitor& visit) {
    const StoredLayout layout = storedLayout(database, table);
    if (!layout.known) return;
    const std::string indexPath = tableFilePath(database, table, ".index");
    const std::string dataPath = tableFilePath(database, table, ".data");
    const std::string deletePath = tableFilePath(database, table, ".delete");
    const std::int64_t recordSize = layout.recordSize();
    // Only whole records count. With 40-byte records and a 130-byte index file there are 3, and
    // the trailing 10 bytes of an interrupted append are ignored.
    const std::int64_t records = getFileSize(indexPath) / recordSize;
    if (records == 0) return;

    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    FileDescriptor index(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!index.open()) throw std::runtime_error("Failed to open index file: " + indexPath);
    FileDescriptor data(::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!data.open()) throw std::runtime_error("Failed to open data file: " + dataPath);
    // A missing delete file tombstones nothing.
    FileDescriptor tombstones(::open(deletePath.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing delete file is tolerated, and it leaves every row live. Any other open error
    // throws.
    if (!tombstones.open() && errno != ENOENT) throw std::runtime_error("Failed to open delete file: " + deletePath);
    // The data size is taken once. Every span is checked against it, and the reader never reads
    // past it.
    const std::int64_t dataSize = sizeOf(data.get());
    if (dataSize < 0) throw std::runtime_error("Cannot get the size of " + dataPath + ": " + std::strerror(errno));

    const std::size_t columns = layout.columns.size();
    // About 64 KiB of records per read, and at least one: with 40-byte records that is 1638 per
    // chunk.
    const std::int64_t chunkRecords = std::max<std::int64_t>(1, (1 << 16) / recordSize);
    std::vector<unsigned char> chunk(static_cast<std::size_t>(chunkRecords * recordSize));
    std::vector<unsigned char> dead(static_cast<std::size_t>(chunkRecords));
    DataReader reader(data.get(), dataSize, columns);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(columns);
    ScannedView record;
    record.texts.resize(columns);

    for (std::int64_t first = 0; first < records; first += chunkRecords) {
        const std::int64_t count = std::min(chunkRecords, records - first);
        if (!readAt(index.get(), chunk.data(), static_cast<std::size_t>(count * recordSize), first * recordSize))
            throw std::runtime_error("Failed to read index file: " + indexPath);
        // Cleared for each chunk, so records past the end of a shorter delete file read as live
        // after readSomeAt's short read.
        std::fill(dead.begin(), dead.end(), 0);
        // The delete file is read at one byte per record, starting at the chunk's first record
        // position.
        if (tombstones.open() &&
            readSomeAt(tombstones.get(), dead.data(), static_cast<std::size_t>(count), first) < 0)
            throw std::runtime_error("Failed to read delete file: " + deletePath);

        for (std::int64_t i = 0; i < count; ++i) {
            // Only a byte equal to 1 marks a row deleted; any other value leaves it live.
            if (dead[static_cast<std::size_t>(i)] == 1) continue;
            const unsigned char* at = chunk.data() + i * recordSize;
            record.position = first + i;
            record.offset = record.position * recordSize;
            record.rowId = loadLittle(at);
            // A row id that is 0 or less, or the largest 64-bit value, stops the whole scan with a
            // damage error.
            if (!rowIdInRange(record.rowId)) throw rowIdOutOfRange(record.position, table, record.rowId);
            // Mostly the texts are in the window already; the others are read in a second pass.
            bool held = true;
            for (std::size_t j = 0; j < columns; ++j) {
                const std::int64_t start = loadLittle(at + 8 + 16 * j);
                const std::int64_t end = loadLittle(at + 16 + 16 * j);
                // A negative start, an end before its start, or an end past the data file's
                // measured size means the record cannot be read, and the scan throws rather than
                // reading past the file.
                if (start < 0 || end < start || end > dataSize)
                    throw std::runtime_error(formatText(
                        "Damaged record {} of table {}: column {} spans bytes {} to {} of a {}-byte data file",
                        record.position, table, layout.columns[j], start, end, dataSize));
                // Fast path: an empty text, or one already inside the window, is viewed in place
                // with no read.
                if (end == start)
                    record.texts[j] = {};
                else if (reader.holds(start, end))
                    record.texts[j] = reader.view(start, end);
                else
                    held = false;
            }
            if (!held) {
                // low and high start reversed, so the first non-empty span sets both. This branch
                // runs only when some non-empty text lay outside the window, so low stays below
                // high.
                std::int64_t low = dataSize, high = 0;  // the bytes the record's non-empty texts cover
                for (std::size_t j = 0; j < columns; ++j) {
                    spans[j] = {loadLittle(at + 8 + 16 * j), loadLittle(at + 16 + 16 * j)};
                    if (spans[j].second > spans[j].first) {
                        low = std::min(low, spans[j].first);
                        high = std::max(high, spans[j].second);
                    }
                }
                // Every view is set again, including those taken above, because a refill moves the
                // window and would leave the earlier views pointing at other bytes.
                if (!reader.read(spans, low, high, record.texts))
                    throw std::runtime_error("Failed to read data file: " + dataPath);
            }
            // A visitor that returns false ends the scan at once, with no further records read.
            if (!visit(record)) return;
        }
    }
}

void scanRows(const std::string& database, const std::string& table, const RecordVisitor& visit) {
    ScannedRecord record;
    // Views last only until the next record, so each text is copied into strings that are reused
    // from row to row.
    scanRowViews(database, table, [&](const ScannedView& view) {
        record.position = view.position;
        record.offset = view.offset;
        record.rowId = view.rowId;
        record.texts.resize(view.texts.size());
        for (std::size_t j = 0; j < view.texts.size(); ++j) record.texts[j].assign(view.texts[j]);
        return visit(record);
    });
}

// Makes this run the thread's active run and keeps the one it replaces. The destructor restores
// that one, so runs nest.
AppendRun::AppendRun(const std::string& table)
    : state_(std::make_unique<AppendRunState>()), previous_(activeRun) {
    state_->database = currentDatabase;
    state_->table = table;
    activeRun = state_.get();
}

AppendRun::~AppendRun() { activeRun = previous_; }

void insertRow(std::string keyColumn, std::vector<Cell> cells, std::string table) {
    if (cells.empty()) throw std::runtime_error("Cannot insert empty row data");
    const std::int64_t recordSize = 8 + 16 * static_cast<std::int64_t>(cells.size());
    // A run applies only to appends to the table and database it was made for; any other append
    // ignores it.
    AppendRunState* run = activeRun != nullptr && activeRun->table == table && activeRun->database == currentDatabase
                        ? activeRun
                        : nullptr;
    // Made valid again by the append that succeeds below; cleared until then, so that a
    // failure leaves the next append to ask the files.
    const bool continuing = run != nullptr && run->known && run->recordSize == recordSize;
    // Cleared before anything below can throw, so a failed append leaves the next one to ask the
    // files.
    if (run != nullptr) run->known = false;

    std::shared_ptr<const FileCache::OpenFile> indexFile;
    std::shared_ptr<const FileCache::OpenFile> dataFile;
    std::shared_ptr<const FileCache::OpenFile> tombstoneFile;
    std::int64_t indexSize = 0;
    std::int64_t dataStart = 0;
    // Valid row ids start at 1, so 0 can safely mean that the id has not been read yet.
    std::int64_t lastRowId = 0;  // 0: read from the last record
    const std::string indexPath = tableFilePath(currentDatabase, table, ".index");
    std::unique_lock<std::mutex> indexLock(tableIndexMutex, std::defer_lock);
    std::unique_lock<std::mutex> dataLock(tableDataMutex, std::defer_lock);
    // A continuing append skips every stat and open, yet still takes both mutexes in the same
    // order.
    if (continuing) {
        indexLock.lock();
        dataLock.lock();
        indexFile = run->index;
        dataFile = run->data;
        tombstoneFile = run->tombstones;
        indexSize = run->indexSize;
        dataStart = run->dataSize;
        lastRowId = run->lastRowId;
    } else {
        const std::string dataPath = tableFilePath(currentDatabase, table, ".data");
        // One stat of each path tells whether it exists, its size, and whether the cached
        // descriptor still holds it.
        const std::optional<FileIdentity> indexFound = fileIdentity(indexPath);
        if (!indexFound) throw std::runtime_error("Table " + table + " does not exist. Create it first.");
        const std::optional<FileIdentity> dataFound = fileIdentity(dataPath);
        if (!dataFound) throw std::runtime_error("Data file for table " + table + " does not exist.");
        // The index size used below comes from this stat, taken before the mutexes are locked.
        indexSize = indexFound->size;

        // tableIndexMutex is locked before tableDataMutex, the same order as on the continuing
        // path.
        indexLock.lock();
        dataLock.lock();
        const std::optional<FileCache::Opened> index = FileCache::open(indexPath, O_RDWR, indexFound);
        if (!index) throw std::runtime_error("Failed to open index file: " + indexPath);
        const std::optional<FileCache::Opened> data = FileCache::open(dataPath, O_RDWR, dataFound);
        if (!data) throw std::runtime_error("Failed to open data file: " + dataPath);
        indexFile = index->file;
        dataFile = data->file;
        dataStart = data->size;
    }
    const int indexFd = indexFile->fd();
    const int dataFd = dataFile->fd();

    // The new record goes on the record grid: bytes of an interrupted append past the last
    // whole record are not a record and are cut away.
    const std::int64_t recordStart = indexSize / recordSize * recordSize;
    // The first row of an empty index file gets id 1.
    std::int64_t rowId = 1;
    if (recordStart > 0) {
        if (lastRowId == 0) {
            unsigned char last[8];
            // Only the last whole record's first eight bytes, its row id, are read.
            if (!readAt(indexFd, last, sizeof last, recordStart - recordSize))
                throw std::runtime_error("Failed to read last row ID from index file");
            lastRowId = loadLittle(last);
        }
        rowId = lastRowId;
        // The next id would overflow, or the record is not one this store wrote.
        if (!rowIdInRange(rowId)) throw rowIdOutOfRange(recordStart / recordSize - 1, table, rowId);
        // Example: a last id of 7 gives the new row id 8. A last id of the largest 64-bit value
        // was already refused by the check above.
        if (!rowIdInRange(++rowId)) throw std::runtime_error("No row id left in table " + table);
    }
    // Example: with 40-byte records and an index size of 130, recordStart is 120, and the file is
    // cut back to 120 before the new record is written.
    if (recordStart != indexSize && ::ftruncate(indexFd, recordStart) != 0)
        throw std::runtime_error("Failed to cut the partial record at the end of index file: " + indexPath);

    {
        const std::string deletePath = tableFilePath(currentDatabase, table, ".delete");
        if (tombstoneFile == nullptr) {
            // O_CREAT creates the delete file if it is missing, since the scan treats a missing
            // one as all live.
            const std::optional<FileCache::Opened> tombstones = FileCache::open(deletePath, O_RDWR | O_CREAT);
            if (!tombstones) throw std::runtime_error("Failed to open delete file: " + deletePath);
            tombstoneFile = tombstones->file;
        }
        const unsigned char live = 0;
        // The live byte goes to offset rowId - 1, so row id 5 writes byte 4. It is written before
        // the texts and the record.
        if (!writeAt(tombstoneFile->fd(), &live, 1, rowId - 1))
            throw std::runtime_error("Failed to write tombstone byte to delete file: " + deletePath);
    }

    std::vector<unsigned char> entry(static_cast<std::size_t>(recordSize));
    std::string texts;
    storeLittle(entry.data(), rowId);
    // The texts are laid out one after another from the data file's old end. With dataStart 100
    // and texts "ab", "" and "xyz", the spans are [100,102), [102,102) and [102,105).
    std::int64_t end = dataStart;
    for (std::size_t j = 0; j < cells.size(); ++j) {
        const std::string& text = cells[j].second.first;
        storeLittle(entry.data() + 8 + 16 * j, end);
        end += static_cast<std::int64_t>(text.size());
        storeLittle(entry.data() + 16 + 16 * j, end);
        texts += text;
    }

    // A write that fails part-way leaves nothing behind: both files go back to where the
    // record began.
    auto fail = [&](const char* message) {
        // A failed cut is ignored: the original error is still thrown.
        if (::ftruncate(indexFd, recordStart) != 0 || ::ftruncate(dataFd, dataStart) != 0) {
            // The partial record is cut by the next append; readers skip it meanwhile.
        }
        throw std::runtime_error(message);
    };
    // The texts go before the record because the record is what makes the row visible to a scan.
    // Texts past the last record are never referenced.
    if (!writeAt(dataFd, texts.data(), texts.size(), dataStart)) fail("Failed to write column data to data file");
    // The record in one write; how far it got tells which of its parts failed.
    std::size_t written = 0;
    if (!writeAt(indexFd, entry.data(), entry.size(), recordStart, &written))
        fail(written < 8 ? "Failed to write row ID to index file" : "Failed to write index entry");

    // The run is updated only after both writes have succeeded, so a failure leaves known cleared.
    if (run != nullptr) {
        run->index = std::move(indexFile);
        run->data = std::move(dataFile);
        run->tombstones = std::move(tombstoneFile);
        run->recordSize = recordSize;
        run->indexSize = recordStart + recordSize;
        run->dataSize = end;
        run->lastRowId = rowId;
        run->known = true;
    }
    // The index trees are fed only after the row is wholly on disk; a throw above never reaches
    // this call.
    indexRow(table, keyColumn, cells, rowId, recordStart);
}

}  // namespace PagerHandler

namespace CommandRunner {

void generateInsertTableStatement(const std::unique_ptr<InsertStatement>& statement) {
    const InsertStatement& insert = *statement;
    // The table's lock is held across the checks and the whole append, including insertRow.
    std::lock_guard tableLock(tableLocks[insert.tableName]);

    std::vector<Cell> cells;
    cells.reserve(insert.columns.size());
    for (std::size_t i = 0; i < insert.columns.size(); ++i)
        cells.push_back({insert.columns[i], {insert.values[i], false}});
    // A stable sort by name matches the order of the stored columns. Duplicate names keep their
    // order in the statement and then fail the name check below.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.first < b.first; });

    const auto database = globalTableCache.find(currentDatabase);
    if (database == globalTableCache.end()) throw std::runtime_error("Database not found: " + currentDatabase + "\n");
    const auto table = database->second.find(insert.tableName);
    if (table == database->second.end()) throw std::runtime_error("Table not found: " + insert.tableName + "\n");
    // Any value other than "-1" is refused as an HFT table.
    if (table->second.first != "-1")
        throw std::runtime_error("Cannot INSERT into HFT table " + insert.tableName +
                                 ": its rows come from the tick feed");

    std::string keyColumn;
    std::vector<std::pair<std::string, bool>> expected;
    // The primary key column is left out of the expected columns because its value is the row id.
    // If several are marked, the last one is used.
    for (const auto& column : table->second.second) {
        if (column->primaryKey)
            keyColumn = column->name;
        else
            expected.emplace_back(column->name, column->unique);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The count is checked first, then each name position by position, so a missing, extra or
    // misspelled column fails before anything is written.
    if (cells.size() != expected.size())
        throw std::runtime_error("the given column size does not match with the actual column size");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].first != expected[i].first)
            throw std::runtime_error("error  get column Name " + cells[i].first + " instead of  " +
                                     expected[i].first + "\n");
        // A unique column's cell is flagged so that indexRow feeds its tree.
        if (expected[i].second) cells[i].second.second = true;
    }
    // The cells are moved into insertRow, which takes them by value.
    PagerHandler::insertRow(keyColumn, std::move(cells), insert.tableName);
}

}  // namespace CommandRunner
