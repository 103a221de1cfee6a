#include "storage/row_change.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "language/text_format.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/scanned_cells.h"
#include "storage/where_eval.h"

namespace {

// A scanned record as the WHERE test and the key removal read it: only a matching record is
// copied into a Row, refilled in place, so that the scan allocates nothing per record once the
// texts have grown.
class ScanRow {
public:
    ScanRow(const StoredLayout& layout, const WhereClause* where) : cells_(layout, where) {
        if (cells_.keyed()) rowIdText_ = &std::get<1>(row_[layout.keyColumn] = std::string());
        for (const std::string& name : layout.columns) texts_.push_back(&std::get<1>(row_[name] = std::string()));
    }

    bool matches(const ScannedView& record) {
        cells_.load(record);
        return cells_.test();
    }

    // The record last tested, as a Row.
    const Row& fill(const ScannedView& record) {
        cells_.matched(record);
        if (rowIdText_ != nullptr) rowIdText_->assign(cells_.cell(0));
        for (std::size_t j = 0; j < texts_.size(); ++j) texts_[j]->assign(record.texts[j]);
        return row_;
    }

private:
    ScannedCells cells_;
    Row row_;
    std::string* rowIdText_ = nullptr;
    std::vector<std::string*> texts_;  // parallel to StoredLayout::columns
};

bool canOpen(const std::string& path, int flags) { return FileCache::open(path, flags).has_value(); }

// The table's ".delete", open for writing tombstones. It is not created: a table without one
// is refused before anything is changed.
class TombstoneFile {
public:
    explicit TombstoneFile(std::string path) : path_(std::move(path)) {
        if (const auto opened = FileCache::open(path_, O_RDWR)) {
            file_ = opened->file;
            fd_ = file_->fd();
        }
    }
    TombstoneFile(const TombstoneFile&) = delete;
    TombstoneFile& operator=(const TombstoneFile&) = delete;

    bool open() const { return fd_ >= 0; }

    // A tombstone that did not reach the file fails the statement: the row is still live.
    void mark(std::int64_t position) {
        const unsigned char dead = 1;
        ssize_t n;
        do {
            n = ::pwrite(fd_, &dead, 1, position);
        } while (n < 0 && errno == EINTR);
        if (n != 1) throw std::runtime_error("Failed to write tombstone byte to delete file: " + path_);
    }

private:
    std::string path_;
    std::shared_ptr<const FileCache::OpenFile> file_;
    int fd_ = -1;
};

// A size that cannot be taken leaves nothing to do.
bool sizeKnown(const std::string& path) {
    try {
        PagerHandler::getFileSize(path);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Removes key only while its entry locates the removed record: a newer row with the same
// key (an INSERT replaces the entry) keeps it. The caller's table lock makes it the tree's
// only writer, so the leaf found stays the key's leaf until remove.
template <typename K>
void removeIfAt(BPlusTree<K, IndexNode>& tree, const K& key, long recordOffset) {
    auto* leaf = tree.find_leaf(key);
    bool locatesRecord = false;
    {
        std::shared_lock leafLock(leaf->node_mutex);
        const auto at = std::lower_bound(leaf->keys.begin(), leaf->keys.end(), key);
        locatesRecord = at != leaf->keys.end() && *at == key &&
                        leaf->values[static_cast<std::size_t>(at - leaf->keys.begin())].recordOffset == recordOffset;
    }
    if (locatesRecord) tree.remove(key);
}

// Takes the removed record's keys out of every tree of the table, integer trees included, so
// that the trees hold the live rows only. A tree of a column the row lacks was left by an
// earlier table of the same name and is skipped.
void removeRowKeys(const std::string& table, const Row& row, long recordOffset) {
    ColumnIndexes* indexes = findTableIndexes(currentDatabase, table);
    if (indexes == nullptr) return;
    for (auto& [column, entry] : *indexes) {
        const auto cell = row.find(column);
        if (cell == row.end()) continue;
        const std::string key = CommandRunner::valueToStorageString(cell->second);
        std::visit(
            [&](const auto& tree) {
                if (!tree) return;
                if constexpr (std::is_same_v<std::decay_t<decltype(*tree)>, LongIndexTree>)
                    removeIfAt(*tree, PagerHandler::integerIndexKey(key), recordOffset);
                else
                    removeIfAt(*tree, key, recordOffset);
            },
            entry.first);
    }
}

// "t.update", beside the table's files: the pairs of the UPDATE in progress, one line
// "k p\n" per row, written before the row's new version is appended as record p; its old record
// k is tombstoned only once record p is whole. A start that finds it tombstones k for every
// whole record p (doc/table_files.md, "Update").
std::string updateMarkerPath(const std::string& database, const std::string& table) {
    return PagerHandler::tableFilePath(database, table, ".update");
}

class UpdateMarker {
public:
    explicit UpdateMarker(std::string path) : path_(std::move(path)) {}
    // Every pair still listed is complete: the marker has done its work.
    ~UpdateMarker() {
        if (fd_ < 0) return;
        ::close(fd_);
        if (!keep_) ::unlink(path_.c_str());
    }
    UpdateMarker(const UpdateMarker&) = delete;
    UpdateMarker& operator=(const UpdateMarker&) = delete;

    // Lists the pair before anything of it is written; throws when the line cannot be written.
    void add(std::int64_t oldPosition, std::int64_t newPosition) {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) fail("write");
        }
        char line[48];
        char* end = std::to_chars(line, line + 20, oldPosition).ptr;
        *end++ = ' ';
        end = std::to_chars(end, end + 20, newPosition).ptr;
        *end++ = '\n';
        const auto length = static_cast<std::size_t>(end - line);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pwrite(fd_, line + done, length - done, size_ + static_cast<std::int64_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // A line cut short is no pair, and the statement ends here.
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                fail("write");
            }
            done += static_cast<std::size_t>(n);
        }
        lastStart_ = size_;
        size_ += static_cast<std::int64_t>(length);
    }

    // The last pair was taken back: nothing of it remains.
    void dropLast() {
        if (::ftruncate(fd_, lastStart_) == 0) size_ = lastStart_;
    }

    // The last pair could not be finished nor taken back: the next start finishes it.
    void keep() { keep_ = true; }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(formatText("Cannot {} the update marker {}: {}", what, path_, std::strerror(errno)));
    }

    std::string path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t lastStart_ = 0;
    bool keep_ = false;
};

// The stored cells of row in stored-column order, as insertRow takes them.
std::vector<Cell> cellsOf(const std::vector<std::pair<std::string, bool>>& stored, const Row& row) {
    std::vector<Cell> cells;
    cells.reserve(stored.size());
    for (const auto& [name, unique] : stored)
        cells.push_back({name, {CommandRunner::valueToStorageString(row.at(name)), unique}});
    return cells;
}

// Takes back the new version just appended as the table's last record (position newPosition)
// when its old record could not be tombstoned: ".index" is cut back, and the trees locate the
// old record again. False when the cut fails: both versions are then in the files.
bool takeBackAppend(const std::string& table, const std::string& keyColumn,
                    const std::vector<std::pair<std::string, bool>>& stored, Row changed, const Row& old,
                    const ScannedView& oldRecord, std::int64_t newPosition) {
    const std::string indexPath = PagerHandler::tableFilePath(currentDatabase, table, ".index");
    const std::int64_t recordSize = 8 + 16 * static_cast<std::int64_t>(stored.size());
    const std::int64_t newOffset = newPosition * recordSize;
    const int fd = ::open(indexPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char id[8];
    const bool cut = ::pread(fd, id, sizeof id, newOffset) == static_cast<ssize_t>(sizeof id) &&
                     ::ftruncate(fd, newOffset) == 0;
    ::close(fd);
    if (!cut) return false;
    if (!keyColumn.empty()) {
        std::int64_t newId;
        std::memcpy(&newId, id, sizeof newId);
        if constexpr (std::endian::native == std::endian::big) newId = __builtin_bswap64(newId);
        changed[keyColumn] = std::to_string(newId);
    }
    removeRowKeys(table, changed, static_cast<long>(newOffset));
    PagerHandler::indexRow(table, keyColumn, cellsOf(stored, old), oldRecord.rowId, oldRecord.offset);
    return true;
}

}  // namespace

namespace PagerHandler {

void finishInterruptedUpdate(const std::string& database, const std::string& table) {
    const std::string marker = updateMarkerPath(database, table);
    std::error_code error;
    const bool present = std::filesystem::exists(marker, error);
    // A table whose name leaves no room for the marker's cannot have one (an entry older than
    // the name-length check).
    if (error && error != std::errc::filename_too_long)
        throw std::runtime_error(formatText("Cannot read the update marker {}: {}", marker, error.message()));
    if (!present) return;
    const StoredLayout layout = storedLayout(database, table);
    // Without its columns the records cannot be located; the marker waits for a readable schema.
    if (!layout.known) return;
    const auto [read, text] = MyUtility::readAFile(marker);
    if (!read) throw std::runtime_error("Cannot read the update marker " + marker);
    const std::int64_t records = getFileSize(tableFilePath(database, table, ".index")) / layout.recordSize();

    const std::string deletePath = tableFilePath(database, table, ".delete");
    TombstoneFile tombstones(deletePath);
    // Only whole lines are pairs: a line cut short was written before anything of its pair.
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::int64_t oldPosition = -1, newPosition = -1;
        const char* p = text.data() + at;
        const char* last = text.data() + end;
        auto parsed = std::from_chars(p, last, oldPosition);
        if (parsed.ec == std::errc() && parsed.ptr < last && *parsed.ptr == ' ')
            parsed = std::from_chars(parsed.ptr + 1, last, newPosition);
        if (parsed.ec != std::errc() || parsed.ptr != last || oldPosition < 0 || newPosition <= oldPosition)
            throw std::runtime_error("Damaged update marker " + marker);
        // The new version is whole: the old one goes. Otherwise it stays, and the partial
        // record is no record.
        if (newPosition >= records) continue;
        if (!tombstones.open()) throw std::runtime_error("Failed to open delete file: " + deletePath);
        tombstones.mark(oldPosition);
    }
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error(formatText("Cannot remove the update marker {}: {}", marker, std::strerror(errno)));
}

}  // namespace PagerHandler

namespace CommandRunner {

void handleDelete(const std::unique_ptr<DeleteStatement>& statement) {
    const DeleteStatement& remove = *statement;
    std::lock_guard tableLock(tableLocks[remove.tableName]);
    findStatementSchema(remove.tableName);

    const std::string indexPath = PagerHandler::tableFilePath(currentDatabase, remove.tableName, ".index");
    if (!canOpen(PagerHandler::tableFilePath(currentDatabase, remove.tableName, ".data"), O_RDONLY))
        throw std::runtime_error("Failed to open data file");
    if (!canOpen(indexPath, O_RDONLY)) throw std::runtime_error("Failed to open index file");
    TombstoneFile tombstones(PagerHandler::tableFilePath(currentDatabase, remove.tableName, ".delete"));
    if (!tombstones.open()) throw std::runtime_error("Failed to open delete file");
    if (!sizeKnown(indexPath)) return;

    ScanRow row(PagerHandler::storedLayout(currentDatabase, remove.tableName), remove.where);
    PagerHandler::scanRowViews(currentDatabase, remove.tableName, [&](const ScannedView& record) {
        if (!row.matches(record)) return true;
        tombstones.mark(record.position);
        removeRowKeys(remove.tableName, row.fill(record), static_cast<long>(record.offset));
        return true;
    });
}

void handleUpdate(const std::unique_ptr<UpdateStatement>& statement) {
    const UpdateStatement& update = *statement;
    std::lock_guard tableLock(tableLocks[update.tableName]);
    if (currentDatabase.empty()) throw std::runtime_error("No database selected");

    const TableSchema* schema = findStatementSchema(update.tableName);
    const ColumnList noColumns;
    const ColumnList& columns = schema != nullptr ? schema->second : noColumns;
    // The first flagged column is the key column here; the others are neither stored nor kept.
    std::string keyColumn;
    std::vector<std::pair<std::string, bool>> stored;  // (name, unique), the stored-column order
    for (const auto& column : columns) {
        if (!column->primaryKey)
            stored.emplace_back(column->name, column->unique);
        else if (keyColumn.empty())
            keyColumn = column->name;
    }
    std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!keyColumn.empty())
        for (const auto& assignment : update.assignments)
            if (assignment.first == keyColumn) throw std::runtime_error("UPDATE of PRIMARY KEY is not allowed");

    const std::string indexPath = PagerHandler::tableFilePath(currentDatabase, update.tableName, ".index");
    TombstoneFile tombstones(PagerHandler::tableFilePath(currentDatabase, update.tableName, ".delete"));
    if (!canOpen(indexPath, O_RDONLY) ||
        !canOpen(PagerHandler::tableFilePath(currentDatabase, update.tableName, ".data"), O_RDONLY) ||
        !tombstones.open())
        throw std::runtime_error("Failed to open table files");
    if (!sizeKnown(indexPath)) return;

    // A pair an earlier statement could not settle comes first: its positions are still valid.
    PagerHandler::finishInterruptedUpdate(currentDatabase, update.tableName);

    // The scan fixes its record count before the first record, so the versions appended here
    // lie beyond it and are never visited. Each row's new version is appended before its old
    // record is tombstoned, the pair listed in the marker first: whatever fails or dies, one
    // version stays.
    const StoredLayout layout = PagerHandler::storedLayout(currentDatabase, update.tableName);
    ScanRow row(layout, update.where);
    UpdateMarker marker(updateMarkerPath(currentDatabase, update.tableName));
    // The table's lock is held throughout: the appends after the first go on from the one before.
    PagerHandler::AppendRun appends(update.tableName);
    std::int64_t nextPosition = -1;  // of the next appended record, once a row matched
    PagerHandler::scanRowViews(currentDatabase, update.tableName, [&](const ScannedView& record) {
        if (!row.matches(record)) return true;
        const Row& current = row.fill(record);
        Row changed = current;
        for (const auto& [column, text] : update.assignments) changed[column] = text;
        std::vector<Cell> cells = cellsOf(stored, changed);
        if (nextPosition < 0) nextPosition = PagerHandler::getFileSize(indexPath) / layout.recordSize();

        marker.add(record.position, nextPosition);
        try {
            PagerHandler::insertRow(keyColumn, std::move(cells), update.tableName);
        } catch (...) {
            marker.dropLast();  // the append cut itself back: the old version is the row
            throw;
        }
        try {
            tombstones.mark(record.position);
        } catch (...) {
            if (takeBackAppend(update.tableName, keyColumn, stored, changed, current, record, nextPosition))
                marker.dropLast();
            else
                marker.keep();
            throw;
        }
        removeRowKeys(update.tableName, current, static_cast<long>(record.offset));
        ++nextPosition;
        return true;
    });
}

}  // namespace CommandRunner
