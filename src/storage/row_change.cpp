#include "storage/row_change.h"

#include <fcntl.h>

#include <algorithm>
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

#include "base/file_io.h"
#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/index_build.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/scanned_cells.h"
#include "storage/stored_columns.h"
#include "storage/tombstone_file.h"
#include "storage/update_marker.h"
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

    bool matches(const ScannedView& record) { return cells_.matches(record); }

    // The record last tested, which matched, as a Row.
    const Row& fill(const ScannedView& record) {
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

// A size that cannot be taken leaves nothing to do.
bool sizeKnown(const std::string& path) {
    try {
        PagerHandler::getFileSize(path);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Takes the holder of key out of tree (integer trees get the text's number); the key goes with
// its last holder.
void removeKey(const IndexTree& entry, const std::string& key) {
    std::visit(
        [&](const auto& tree) {
            if (!tree) return;
            if constexpr (std::is_same_v<std::decay_t<decltype(*tree)>, LongIndexTree>)
                dropKeyHolder(*tree, PagerHandler::integerIndexKey(key));
            else
                dropKeyHolder(*tree, key);
        },
        entry);
}

// Takes the removed row's keys out of every tree of the table, integer trees included, so
// that the trees hold the live rows only. A tree of a column the row lacks was left by an
// earlier table of the same name and is skipped.
void removeRowKeys(const std::string& table, const Row& row) {
    ColumnIndexes* indexes = findTableIndexes(currentDatabase, table);
    if (indexes == nullptr) return;
    for (auto& [column, entry] : *indexes) {
        const auto cell = row.find(column);
        if (cell == row.end()) continue;
        removeKey(entry.first, CommandRunner::valueToStorageString(cell->second));
    }
}

// Tombstones positions (ascending, each an old record of one batch) with few writes: those
// that lie close together share one write of the bytes between them as they are, which only
// this statement changes (the table's lock is held; its appends write past the record count).
// Returns how many of them, in order, reached the file.
std::size_t markAll(TombstoneFile& tombstones, const std::vector<std::int64_t>& positions) {
    constexpr std::int64_t kSpan = 1 << 16;
    thread_local std::vector<unsigned char> bytes;
    std::size_t first = 0;
    while (first < positions.size()) {
        std::size_t last = first + 1;
        while (last < positions.size() && positions[last] - positions[first] < kSpan) ++last;
        const std::int64_t from = positions[first];
        const std::size_t length = static_cast<std::size_t>(positions[last - 1] - from) + 1;
        bytes.assign(length, 0);
        // Bytes past the file's end read as live, as the scan takes them.
        const ssize_t got = last - first > 1 ? tombstones.readSome(bytes.data(), length, from) : 0;
        if (last - first == 1 || got < 0) {
            // One row, or bytes that cannot be read: one write per tombstone.
            for (; first < last; ++first)
                if (!tombstones.tryMark(positions[first])) return first;
            continue;
        }
        for (std::size_t i = first; i < last; ++i) bytes[static_cast<std::size_t>(positions[i] - from)] = 1;
        const std::size_t done = tombstones.writeSome(bytes.data(), length, from);
        while (first < last && positions[first] - from < static_cast<std::int64_t>(done)) ++first;
        if (first < last) return first;
    }
    return first;
}

// The changed rows of one UPDATE, staged from the scan and written a batch at a time, so that a
// batch costs one marker write, one append write per file and few tombstone writes instead of
// five writes a row. Each batch keeps the marker's guarantee: its pairs are listed before
// anything of them is written, its new versions are whole before their old records are
// tombstoned, and the trees then follow the rows in order, as row by row. Rows are staged only
// after their WHERE test, so what fails while testing a row leaves that row untouched; the
// caller flushes what was staged before it lets any failure go.
class UpdateBatch {
public:
    UpdateBatch(const std::string& table, const std::string& keyColumn,
                const std::vector<std::pair<std::string, bool>>& stored, const UpdateStatement& update,
                const ScannedCells& cells, std::int64_t recordSize, TombstoneFile& tombstones, UpdateMarker& marker)
        : table_(table), keyColumn_(keyColumn), recordSize_(recordSize), tombstones_(tombstones), marker_(marker) {
        // A name stands for its last cell, and a later assignment to a column wins, as in a Row.
        auto lastCell = [&](const std::string& name) {
            for (std::size_t i = cells.names().size(); i-- > 0;)
                if (cells.names()[i] == name) return i;
            return cells.names().size();
        };
        for (const auto& [name, unique] : stored) {
            const std::string* assigned = nullptr;
            for (const auto& [column, text] : update.assignments)
                if (column == name) assigned = &text;
            sources_.push_back({assigned, lastCell(name)});
            newCells_.push_back({name, {std::string(), unique}});
        }
        if (ColumnIndexes* indexes = findTableIndexes(currentDatabase, table))
            for (auto& indexed : *indexes) {
                const std::string& column = indexed.first;
                auto& entry = indexed.second;
                const std::size_t cell = lastCell(column);
                if (cell == cells.names().size()) continue;
                trees_.push_back({&entry.first, cell});
            }
        rows_.columns = stored.size();
        oldKeys_.columns = trees_.size();
    }
    UpdateBatch(const UpdateBatch&) = delete;
    UpdateBatch& operator=(const UpdateBatch&) = delete;

    // Stages the matching record whose cells are loaded; writes the batch once it is full.
    void add(const ScannedView& record, const ScannedCells& cells) {
        if (nextPosition_ < 0)
            nextPosition_ =
                PagerHandler::getFileSize(PagerHandler::tableFilePath(currentDatabase, table_, TableFile::index)) /
                recordSize_;
        positions_.push_back(record.position);
        for (const Source& source : sources_)
            rows_.push(source.assigned != nullptr ? std::string_view(*source.assigned) : cells.cell(source.cell));
        for (const auto& tree : trees_) oldKeys_.push(cells.cell(tree.cell));
        if (positions_.size() >= kRows || rows_.texts.size() + oldKeys_.texts.size() >= kBytes) flush();
    }

    // Writes the staged rows; throws the failure of the first row that could not be finished,
    // the rows before it updated. Nothing is staged afterwards, whatever happened.
    void flush() {
        const std::size_t staged = positions_.size();
        if (staged == 0) return;
        std::string failure;
        std::size_t done = 0;
        try {
            done = write(staged, failure);
        } catch (...) {
            // Never written twice: the caller flushes again on its way out.
            clear();
            throw;
        }
        clear();
        nextPosition_ += static_cast<std::int64_t>(done);
        if (!failure.empty()) throw std::runtime_error(failure);
    }

private:
    static constexpr std::size_t kRows = 256;
    static constexpr std::size_t kBytes = 1 << 16;

    struct Source {
        const std::string* assigned;  // the assignment's text, or null for the record's own
        std::size_t cell;             // the record's cell otherwise
    };

    // What the tombstones left of a batch: the rows whose old records are dead, which are
    // updated, and the new versions that stay in the files, those rows' and any the cut of
    // the index file could not take back.
    struct Tombstoned {
        std::size_t dead;
        std::size_t kept;
    };

    void clear() {
        positions_.clear();
        rows_.clear();
        oldKeys_.clear();
    }

    // The steps of one batch, each on the rows the step before finished. Returns how many rows
    // are updated; failure is then the first failure's text, when there was one.
    std::size_t write(std::size_t staged, std::string& failure) {
        const std::size_t listed = listPairs(staged, failure);
        const PagerHandler::AppendedRows appended = appendNewVersions(listed, failure);
        const Tombstoned tombstoned = tombstoneOldRecords(appended, failure);
        updateTrees(appended, tombstoned);
        return tombstoned.dead;
    }

    // The pairs, "k p\n" each, before anything of them is written. Returns how many the marker
    // took, at least one; the rows past them are no longer staged.
    std::size_t listPairs(std::size_t staged, std::string& failure) {
        lines_.clear();
        lineStarts_.clear();
        const std::int64_t markerStart = marker_.end();
        for (std::size_t i = 0; i < staged; ++i) {
            lineStarts_.push_back(markerStart + static_cast<std::int64_t>(lines_.size()));
            char line[48];
            char* end = std::to_chars(line, line + 20, positions_[i]).ptr;
            *end++ = ' ';
            end = std::to_chars(end, end + 20, nextPosition_ + static_cast<std::int64_t>(i)).ptr;
            *end++ = '\n';
            lines_.append(line, end);
        }
        lineStarts_.push_back(markerStart + static_cast<std::int64_t>(lines_.size()));
        const std::size_t listed = marker_.add(lines_, failure);
        if (listed == 0) throw std::runtime_error(failure);
        if (listed < staged) rows_.keepRows(listed);
        return listed;
    }

    // The new versions of the listed rows; a failure cuts them back from the row it stopped at.
    PagerHandler::AppendedRows appendNewVersions(std::size_t listed, std::string& failure) {
        PagerHandler::AppendedRows appended;
        try {
            appended = PagerHandler::appendRows(table_, rows_);
        } catch (...) {
            marker_.dropFrom(lineStarts_[0]);  // the old versions are the rows
            throw;
        }
        if (appended.appended < listed) failure = appended.failure;
        marker_.dropFrom(lineStarts_[appended.appended]);
        return appended;
    }

    // The old records' tombstones. New versions whose old ones are still live are taken
    // back: the index file is cut to the first of them, or, when that fails, the marker stays and
    // the next start tombstones their old records.
    Tombstoned tombstoneOldRecords(const PagerHandler::AppendedRows& appended, std::string& failure) {
        const std::size_t whole = appended.appended;
        positions_.resize(whole);
        const std::size_t dead = markAll(tombstones_, positions_);
        if (dead == whole) return {dead, whole};
        failure = tombstones_.failure().what();
        if (!cutIndex(appended.recordStart + static_cast<std::int64_t>(dead) * recordSize_)) {
            marker_.keep();
            return {dead, whole};
        }
        marker_.dropFrom(lineStarts_[dead]);
        return {dead, dead};
    }

    // The trees, row by row: the new version's keys in, the old record's out. Versions that
    // stay beside their old ones (the cut failed) are indexed as appended.
    void updateTrees(const PagerHandler::AppendedRows& appended, Tombstoned tombstoned) {
        for (std::size_t i = 0; i < tombstoned.kept; ++i) {
            for (std::size_t j = 0; j < newCells_.size(); ++j) newCells_[j].second.first.assign(rows_.cell(i, j));
            const std::int64_t offset = appended.recordStart + static_cast<std::int64_t>(i) * recordSize_;
            PagerHandler::indexRow(table_, keyColumn_, newCells_, appended.firstRowId + static_cast<std::int64_t>(i), offset);
            if (i >= tombstoned.dead) continue;
            for (std::size_t t = 0; t < trees_.size(); ++t) {
                key_.assign(oldKeys_.cell(i, t));
                removeKey(*trees_[t].entry, key_);
            }
        }
    }

    // Cuts the index file back to offset; false when it cannot be.
    bool cutIndex(std::int64_t offset) const {
        const std::string path = PagerHandler::tableFilePath(currentDatabase, table_, TableFile::index);
        const FileIo::FileDescriptor fd = FileIo::openFile(path, O_RDWR);
        return fd.isOpen() && FileIo::truncateFile(fd.get(), offset);
    }

    const std::string& table_;
    const std::string& keyColumn_;
    const std::int64_t recordSize_;
    TombstoneFile& tombstones_;
    UpdateMarker& marker_;
    std::vector<Source> sources_;                                  // parallel to the stored columns
    std::vector<Cell> newCells_;                                   // a new version's cells, for the trees
    struct Tree {
        const IndexTree* entry;
        std::size_t cell;  // its column's cell in a scanned record
    };
    std::vector<Tree> trees_;
    std::int64_t nextPosition_ = -1;  // of the next appended record, once a row matched

    // The staged rows.
    std::vector<std::int64_t> positions_;  // their old records'
    PagerHandler::StagedRows rows_;     // their new versions' texts
    PagerHandler::StagedRows oldKeys_;  // their old keys, a cell per tree

    std::string lines_;
    std::vector<std::int64_t> lineStarts_;  // of each staged row's line in the marker, then its end
    std::string key_;
};

}  // namespace

namespace CommandRunner {

void handleDelete(const DeleteStatement& remove) {
    std::lock_guard tableLock(tableLocks[remove.tableName]);
    findStatementSchema(remove.tableName);

    const std::string indexPath = PagerHandler::tableFilePath(currentDatabase, remove.tableName, TableFile::index);
    // Through the cache: the scan goes on with the descriptors it holds.
    if (!FileCache::open(PagerHandler::tableFilePath(currentDatabase, remove.tableName, TableFile::data), O_RDONLY))
        throw std::runtime_error("Failed to open data file");
    if (!FileCache::open(indexPath, O_RDONLY)) throw std::runtime_error("Failed to open index file");
    TombstoneFile tombstones(PagerHandler::tableFilePath(currentDatabase, remove.tableName, TableFile::tombstones));
    if (!tombstones.open()) throw std::runtime_error("Failed to open delete file");
    if (!sizeKnown(indexPath)) return;

    ScanRow row(PagerHandler::storedLayout(currentDatabase, remove.tableName), remove.where);
    PagerHandler::scanRowViews(currentDatabase, remove.tableName, [&](const ScannedView& record) {
        if (!row.matches(record)) return true;
        tombstones.mark(record.position);
        removeRowKeys(remove.tableName, row.fill(record));
        return true;
    });
}

void handleUpdate(const UpdateStatement& update) {
    std::lock_guard tableLock(tableLocks[update.tableName]);
    if (currentDatabase.empty()) throw std::runtime_error("No database selected");

    const TableSchema* schema = findStatementSchema(update.tableName);
    const ColumnList noColumns;
    const ColumnList& columns = schema != nullptr ? schema->columns : noColumns;
    // The first flagged column is the key column here; the others are neither stored nor kept.
    std::vector<const TableGlobalColumnNode*> storedNodes;
    const TableGlobalColumnNode* key = storedColumns(columns, KeyColumnRule::first, storedNodes);
    const std::string keyColumn = key != nullptr ? key->name : std::string();
    std::vector<std::pair<std::string, bool>> stored;  // (name, unique), the stored-column order
    for (const TableGlobalColumnNode* column : storedNodes) stored.emplace_back(column->name, column->unique);
    if (!keyColumn.empty())
        for (const auto& assignment : update.assignments)
            if (assignment.first == keyColumn) throw std::runtime_error("UPDATE of PRIMARY KEY is not allowed");

    const std::string indexPath = PagerHandler::tableFilePath(currentDatabase, update.tableName, TableFile::index);
    TombstoneFile tombstones(PagerHandler::tableFilePath(currentDatabase, update.tableName, TableFile::tombstones));
    if (!FileCache::open(indexPath, O_RDONLY) ||
        !FileCache::open(PagerHandler::tableFilePath(currentDatabase, update.tableName, TableFile::data), O_RDONLY) ||
        !tombstones.open())
        throw std::runtime_error("Failed to open table files");
    if (!sizeKnown(indexPath)) return;

    // A pair an earlier statement could not settle comes first: its positions are still valid.
    // That statement left both versions in the trees; they are built anew from the files.
    if (PagerHandler::finishInterruptedUpdate(currentDatabase, update.tableName))
        rebuildTableIndexes(currentDatabase, update.tableName);

    // The scan fixes its record count before the first record, so the versions appended here
    // lie beyond it and are never visited. Each row's new version is appended before its old
    // record is tombstoned, the pair listed in the marker first: whatever fails or dies, one
    // version stays.
    const StoredLayout layout = PagerHandler::storedLayout(currentDatabase, update.tableName);
    ScannedCells cells(layout, update.where);
    UpdateMarker marker(PagerHandler::updateMarkerPath(currentDatabase, update.tableName));
    // The table's lock is held throughout: the appends after the first go on from the one before.
    PagerHandler::AppendRun appends(update.tableName);
    UpdateBatch batch(update.tableName, keyColumn, stored, update, cells, layout.recordSize(), tombstones, marker);
    try {
        PagerHandler::scanRowViews(currentDatabase, update.tableName, [&](const ScannedView& record) {
            if (cells.matches(record)) batch.add(record, cells);
            return true;
        });
    } catch (...) {
        // The rows before the one that failed stay updated; a failure of theirs comes first.
        batch.flush();
        throw;
    }
    batch.flush();
}

}  // namespace CommandRunner
