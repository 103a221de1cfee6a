#include "storage/row_change.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "storage/catalog.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/where_eval.h"

namespace {

// The row the WHERE test reads, refilled in place from each scanned record, so that the scan
// allocates nothing per record once the texts have grown.
class ScanRow {
public:
    explicit ScanRow(const StoredLayout& layout) {
        if (!layout.keyColumn.empty()) rowIdText_ = &std::get<1>(row_[layout.keyColumn] = std::string());
        for (const std::string& name : layout.columns) texts_.push_back(&std::get<1>(row_[name] = std::string()));
    }

    const Row& fill(const ScannedRecord& record) {
        if (rowIdText_ != nullptr) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, record.rowId).ptr;
            rowIdText_->assign(digits, end);
        }
        for (std::size_t j = 0; j < texts_.size(); ++j) *texts_[j] = record.texts[j];
        return row_;
    }

private:
    Row row_;
    std::string* rowIdText_ = nullptr;
    std::vector<std::string*> texts_;  // parallel to StoredLayout::columns
};

bool canOpen(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The table's ".delete", open for writing tombstones. It is not created: a table without one
// is refused before anything is changed.
class TombstoneFile {
public:
    explicit TombstoneFile(std::string path) : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~TombstoneFile() {
        if (fd_ >= 0) ::close(fd_);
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
    int fd_;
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

}  // namespace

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

    ScanRow row(PagerHandler::storedLayout(currentDatabase, remove.tableName));
    PagerHandler::scanRows(currentDatabase, remove.tableName, [&](const ScannedRecord& record) {
        const Row& current = row.fill(record);
        if (!AstParser::evaluateWhere(remove.where, current)) return true;
        tombstones.mark(record.position);
        removeRowKeys(remove.tableName, current, static_cast<long>(record.offset));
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

    // The scan fixes its record count before the first record, so the versions appended here
    // lie beyond it and are never visited.
    ScanRow row(PagerHandler::storedLayout(currentDatabase, update.tableName));
    PagerHandler::scanRows(currentDatabase, update.tableName, [&](const ScannedRecord& record) {
        const Row& current = row.fill(record);
        if (!AstParser::evaluateWhere(update.where, current)) return true;
        Row changed = current;
        for (const auto& [column, text] : update.assignments) changed[column] = text;
        tombstones.mark(record.position);
        removeRowKeys(update.tableName, current, static_cast<long>(record.offset));
        std::vector<Cell> cells;
        cells.reserve(stored.size());
        for (const auto& [name, unique] : stored) cells.push_back({name, {valueToStorageString(changed.at(name)), unique}});
        PagerHandler::insertRow(keyColumn, std::move(cells), update.tableName);
        return true;
    });
}

}  // namespace CommandRunner
