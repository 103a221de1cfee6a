#include "storage/row_insert.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/commit_point.h"
#include "base/file_io.h"
#include "base/load_order.h"
#include "base/stat_cache.h"
#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/index_record.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/stored_columns.h"
#include "storage/table_records.h"
#include "storage/table_scan.h"

namespace PagerHandler {
constinit std::mutex tableIndexMutex;  // row B13: constant, no code at load
constinit std::mutex tableDataMutex;
}  // namespace PagerHandler

namespace {

using TableRecords::rowIdInRange;
using TableRecords::rowIdOutOfRange;

// done, when given, counts the bytes that reached the file.
bool writeAt(int fd, const void* from, std::size_t length, std::int64_t offset, std::size_t* done = nullptr) {
    const std::size_t written = FileIo::writeSomeAt(fd, from, length, offset);
    if (done != nullptr) *done += written;
    return written == length;
}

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

}  // namespace

namespace PagerHandler {

void indexRow(const std::string& table, const std::string& keyColumn, const std::vector<Cell>& cells,
              std::int64_t rowId, std::int64_t recordOffset) {
    const std::int64_t recordSize = IndexRecord::size(cells.size());
    const IndexNode node{recordOffset, static_cast<std::uint16_t>(recordOffset + recordSize)};
    ColumnIndexes* indexes = findTableIndexes(currentDatabase, table);
    if (indexes == nullptr) return;
    // textKey makes the key of a string tree; the integer key is only made for an integer tree.
    // A row id is new to its tree (every append takes a fresh one), so it is inserted as it is;
    // a unique cell's key may be held by other rows already.
    auto feed = [&](const std::string& column, bool fresh, auto&& longKey, auto&& textKey) {
        const auto entry = indexes->find(column);
        if (entry == indexes->end()) return;
        std::visit(
            [&](const auto& tree) {
                if (!tree) return;
                if constexpr (std::is_same_v<std::decay_t<decltype(*tree)>, LongIndexTree>)
                    addKeyHolder(*tree, longKey(), node, fresh);
                else
                    addKeyHolder(*tree, textKey(), node, fresh);
            },
            entry->second.first);
    };
    if (!keyColumn.empty())
        feed(keyColumn, true, [&] { return static_cast<long>(rowId); }, [&] { return std::to_string(rowId); });
    for (const Cell& cell : cells)
        if (cell.second.second)
            feed(cell.first, false, [&] { return integerIndexKey(cell.second.first); },
                 [&]() -> const std::string& { return cell.second.first; });
}

long integerIndexKey(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str()) return 0;
    return static_cast<long>(value);
}

AppendRun::AppendRun(const std::string& table)
    : state_(std::make_unique<AppendRunState>()), previous_(activeRun) {
    state_->database = currentDatabase;
    state_->table = table;
    activeRun = state_.get();
}

AppendRun::~AppendRun() { activeRun = previous_; }

namespace {

// What the appends remember of one table's files from one statement to the next: the paths and
// the descriptors FileCache handed out for them. Its slot is vouched for by the table folder as
// it stood just before those paths were last found to name the descriptors' files. Guarded by
// the append mutexes.
struct RememberedFiles {
    std::string folder;
    std::string indexPath;
    std::string dataPath;
    std::string deletePath;
    // The descriptors stay FileCache's: when it lets them go (DROP, vacuum, USE), so does this.
    std::weak_ptr<const FileCache::OpenFile> index;
    std::weak_ptr<const FileCache::OpenFile> data;
    std::weak_ptr<const FileCache::OpenFile> tombstones;
    bool verified = false;  // the folder's vouching and the sizes below belong to the last append
    std::int64_t recordSize = 0;
    std::int64_t indexSize = 0;
    std::int64_t dataSize = 0;
};

// An unchanged folder listing means its paths still lead where they did.
using RememberedSlot = StatSlot<StatRule::unchanged, RememberedFiles>;

// The slot of table in database, made on first use. The caller holds the append mutexes.
RememberedSlot& rememberedFiles(const std::string& database, const std::string& table) {
    static StatCache<StatRule::unchanged, RememberedFiles> entries(64);
    thread_local std::string key;  // reused: no allocation per append
    key.assign(database).append(1, '\n').append(table);
    RememberedSlot& slot = entries.slot(key);
    RememberedFiles& files = slot.value;
    if (files.folder.empty()) {
        files.folder = tableFolder(database);
        files.indexPath = PagerHandler::tableFilePath(database, table, TableFile::index);
        files.dataPath = PagerHandler::tableFilePath(database, table, TableFile::data);
        files.deletePath = PagerHandler::tableFilePath(database, table, TableFile::tombstones);
    }
    return slot;
}

// Where the next append goes, as the files show it now.
struct AppendPlace {
    std::shared_ptr<const FileCache::OpenFile> index;
    std::shared_ptr<const FileCache::OpenFile> data;
    std::shared_ptr<const FileCache::OpenFile> tombstones;
    std::int64_t indexSize = 0;
    std::int64_t dataSize = 0;
    std::optional<std::int64_t> lastRowId;  // read together with the size check
};

// The remembered descriptors, when the files prove them right, in one stat of the folder, one
// read at the index file's end and one status of the data file: the folder unchanged since the
// paths were verified means each path still names the file its descriptor holds (no entry was
// made, removed or renamed over; while a descriptor is held its inode is not reused); a read
// of one record and one byte that returns exactly the record means the index file still ends
// where the last append left it, and the record read gives the last row id. Nothing, and the
// statement asks the paths as on a first append, whenever anything differs.
std::optional<AppendPlace> rememberedPlace(const RememberedSlot& slot, std::int64_t recordSize) {
    const RememberedFiles& files = slot.value;
    if (files.recordSize != recordSize) return std::nullopt;
    const std::optional<FileIdentity> folder = fileIdentity(files.folder);
    if (!folder || !slot.holds(*folder)) return std::nullopt;
    AppendPlace place{files.index.lock(), files.data.lock(), files.tombstones.lock(), files.indexSize, 0, {}};
    if (!place.index || !place.data || !place.tombstones) return std::nullopt;

    thread_local std::vector<unsigned char> tail;
    tail.resize(static_cast<std::size_t>(recordSize) + 1);
    const std::int64_t from = place.indexSize > 0 ? place.indexSize - recordSize : 0;
    const std::size_t want = place.indexSize > 0 ? tail.size() : 1;
    const std::size_t expect = place.indexSize > 0 ? static_cast<std::size_t>(recordSize) : 0;
    // One read: a regular file gives fewer bytes than asked only at its end.
    if (FileIo::readOnceAt(place.index->fd(), tail.data(), want, from) != static_cast<ssize_t>(expect))
        return std::nullopt;
    if (place.indexSize > 0) place.lastRowId = IndexRecord::rowId(tail.data());

    struct stat st{};
    if (::fstat(place.data->fd(), &st) != 0) return std::nullopt;
    // A file whose mode or owner changed is opened anew, as FileCache does.
    if (!FileIdentity::of(st).sameFile(place.data->identity())) return std::nullopt;
    place.dataSize = st.st_size;
    return place;
}

// The paths asked one by one, as on a first append; texts of the INSERT's failures. The delete
// file is left to the append, which opens (or makes) it only once the row id is known good.
AppendPlace askedPlace(RememberedSlot& slot, const std::string& table) {
    RememberedFiles& files = slot.value;
    // Taken before the paths are verified, so that a change meanwhile shows at the next append.
    const std::optional<FileIdentity> folder = fileIdentity(files.folder);
    const TakenStat folderTaken = folder ? TakenStat::beforeRead(*folder) : TakenStat{};
    // One stat of each path tells whether it exists, its size, and whether the cached
    // descriptor still holds it.
    const std::optional<FileIdentity> indexFound = fileIdentity(files.indexPath);
    if (!indexFound) throw std::runtime_error("Table " + table + " does not exist. Create it first.");
    const std::optional<FileIdentity> dataFound = fileIdentity(files.dataPath);
    if (!dataFound) throw std::runtime_error("Data file for table " + table + " does not exist.");

    AppendPlace place;
    const std::optional<FileCache::Opened> index = FileCache::open(files.indexPath, O_RDWR, indexFound);
    if (!index) throw std::runtime_error("Failed to open index file: " + files.indexPath);
    const std::optional<FileCache::Opened> data = FileCache::open(files.dataPath, O_RDWR, dataFound);
    if (!data) throw std::runtime_error("Failed to open data file: " + files.dataPath);
    place.index = index->file;
    place.data = data->file;
    place.indexSize = indexFound->size;
    place.dataSize = data->size;

    files.index = place.index;
    files.data = place.data;
    // A folder missing, or changed within the clock's present tick, vouches for nothing: asked
    // again next time.
    slot.vouch(folderTaken);
    return place;
}

}  // namespace

namespace {

// Appends the rows in one write per file, in the order of a single append: their live bytes in
// the delete file, their texts, their records. The caller holds both append mutexes and has checked
// that there are cells. A write that fails part-way keeps the rows it wrote whole and cuts the
// rest back, as appending them one by one would have; nothing appended throws. With commits,
// the records' write is the command's commit point (base/commit_point.h).
PagerHandler::AppendedRows appendStaged(const std::string& table, const PagerHandler::StagedRows& rows,
                                        bool commits) {
    using namespace PagerHandler;
    const std::size_t columns = rows.columns;
    const std::size_t count = rows.rows();
    const std::int64_t recordSize = IndexRecord::size(columns);
    AppendRunState* run = activeRun != nullptr && activeRun->table == table && activeRun->database == currentDatabase
                        ? activeRun
                        : nullptr;
    // Made valid again by the append that succeeds below; cleared until then, so that a
    // failure leaves the next append to ask the files.
    const bool continuing = run != nullptr && run->known && run->recordSize == recordSize;
    if (run != nullptr) run->known = false;

    RememberedSlot& slot = rememberedFiles(currentDatabase, table);
    RememberedFiles& files = slot.value;
    const bool wasVerified = files.verified;
    // Made valid again by the append that succeeds below, for the files it wrote.
    files.verified = false;

    AppendPlace place;
    if (continuing) {
        place = AppendPlace{run->index, run->data, run->tombstones, run->indexSize, run->dataSize, run->lastRowId};
    } else if (std::optional<AppendPlace> known = wasVerified ? rememberedPlace(slot, recordSize) : std::nullopt) {
        place = std::move(*known);
    } else {
        place = askedPlace(slot, table);
    }
    const int indexFd = place.index->fd();
    const int dataFd = place.data->fd();
    const std::int64_t indexSize = place.indexSize;
    const std::int64_t dataStart = place.dataSize;

    // The new records go on the record grid: bytes of an interrupted append past the last
    // whole record are not a record and are cut away.
    const std::int64_t recordStart = indexSize / recordSize * recordSize;
    std::int64_t rowId = 1;
    if (recordStart > 0) {
        if (!place.lastRowId) {
            unsigned char last[IndexRecord::rowIdBytes];
            if (!FileIo::readAllAt(indexFd, last, sizeof last, recordStart - recordSize))
                throw std::runtime_error("Failed to read last row ID from index file");
            place.lastRowId = IndexRecord::rowId(last);
        }
        rowId = *place.lastRowId;
        // The next id would overflow, or the record is not one this store wrote.
        if (!rowIdInRange(rowId)) throw rowIdOutOfRange(recordStart / recordSize - 1, table, rowId);
        if (!rowIdInRange(++rowId)) throw std::runtime_error("No row id left in table " + table);
    }
    AppendedRows done{count, rowId, recordStart, {}};
    // Ids run out at the largest 64-bit value, which has no successor.
    const auto idsLeft = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - rowId);
    if (idsLeft < done.appended) {
        done.appended = static_cast<std::size_t>(idsLeft);
        done.failure = "No row id left in table " + table;
    }
    if (recordStart != indexSize && !FileIo::truncateFile(indexFd, recordStart))
        throw std::runtime_error("Failed to cut the partial record at the end of index file: " + files.indexPath);

    if (place.tombstones == nullptr) {
        const std::optional<FileCache::Opened> tombstones = FileCache::open(files.deletePath, O_RDWR | O_CREAT);
        if (!tombstones) throw std::runtime_error("Failed to open delete file: " + files.deletePath);
        place.tombstones = tombstones->file;
        files.tombstones = place.tombstones;
    }
    // Each row's live byte, at its row id - 1: the ids follow on, so the bytes do too.
    thread_local std::vector<unsigned char> live;
    live.assign(done.appended, 0);
    std::size_t liveDone = 0;
    if (!writeAt(place.tombstones->fd(), live.data(), live.size(), rowId - 1, &liveDone)) {
        done.appended = liveDone;
        done.failure = "Failed to write tombstone byte to delete file: " + files.deletePath;
    }

    thread_local std::vector<unsigned char> entries;
    entries.resize(done.appended * static_cast<std::size_t>(recordSize));
    for (std::size_t i = 0; i < done.appended; ++i) {
        unsigned char* entry = entries.data() + i * static_cast<std::size_t>(recordSize);
        IndexRecord::setRowId(entry, rowId + static_cast<std::int64_t>(i));
        std::int64_t start = dataStart + rows.rowsEnd(i);
        for (std::size_t j = 0; j < columns; ++j) {
            const std::int64_t end = dataStart + rows.cellEnd(i, j);
            IndexRecord::setSpan(entry, j, start, end);
            start = end;
        }
    }

    // A write that fails part-way keeps the rows it wrote whole and leaves nothing of the rest:
    // both files go back to where the first of those began.
    bool cut = false;
    std::size_t textsDone = 0;
    if (done.appended > 0 &&
        !writeAt(dataFd, rows.texts.data(), static_cast<std::size_t>(rows.rowsEnd(done.appended)), dataStart,
                 &textsDone)) {
        std::size_t whole = 0;
        while (whole < done.appended && rows.rowsEnd(whole + 1) <= static_cast<std::int64_t>(textsDone)) ++whole;
        done.appended = whole;
        done.failure = "Failed to write column data to data file";
        cut = true;
    }
    // The records make the rows count in the next scan: everything that can fail before them
    // has been done. A command that stays recorded must not have its rows counted: none is,
    // and the texts go again (readers skip them meanwhile, past the last record).
    if (commits && done.appended > 0 && !CommitPoint::reached()) {
        if (!FileIo::truncateFile(dataFd, dataStart)) {
            // The next append starts past them.
        }
        throw CommitPoint::Missed();
    }
    // The records in one write; how far it got tells which rows are whole and which part failed.
    std::size_t written = 0;
    if (done.appended > 0 &&
        !writeAt(indexFd, entries.data(), done.appended * static_cast<std::size_t>(recordSize), recordStart, &written)) {
        done.appended = written / static_cast<std::size_t>(recordSize);
        done.failure = written % static_cast<std::size_t>(recordSize) < IndexRecord::rowIdBytes
                           ? "Failed to write row ID to index file"
                           : "Failed to write index entry";
        cut = true;
    }
    const std::int64_t dataEnd = dataStart + rows.rowsEnd(done.appended);
    const std::int64_t recordsEnd = recordStart + static_cast<std::int64_t>(done.appended) * recordSize;
    if (cut && (!FileIo::truncateFile(indexFd, recordsEnd) || !FileIo::truncateFile(dataFd, dataEnd))) {
        // The partial record is cut by the next append; readers skip it meanwhile.
    }
    if (done.appended == 0) throw std::runtime_error(done.failure);
    if (!done.failure.empty()) return done;

    // The next append checks these against the files before it trusts them; descriptors that
    // are not the remembered ones (an UPDATE's run over files asked anew) are asked again.
    if (place.index == files.index.lock() && place.data == files.data.lock() &&
        place.tombstones == files.tombstones.lock()) {
        files.recordSize = recordSize;
        files.indexSize = recordsEnd;
        files.dataSize = dataEnd;
        files.verified = true;
    }
    if (run != nullptr) {
        run->index = std::move(place.index);
        run->data = std::move(place.data);
        run->tombstones = std::move(place.tombstones);
        run->recordSize = recordSize;
        run->indexSize = recordsEnd;
        run->dataSize = dataEnd;
        run->lastRowId = rowId + static_cast<std::int64_t>(done.appended) - 1;
        run->known = true;
    }
    return done;
}

}  // namespace

void insertRow(const std::string& keyColumn, const std::vector<Cell>& cells, const std::string& table) {
    if (cells.empty()) throw std::runtime_error("Cannot insert empty row data");
    thread_local StagedRows row;
    row.columns = cells.size();
    row.clear();
    for (const Cell& cell : cells) row.push(cell.second.first);
    std::lock_guard indexLock(tableIndexMutex);
    std::lock_guard dataLock(tableDataMutex);
    const AppendedRows done = appendStaged(table, row, true);
    indexRow(table, keyColumn, cells, done.firstRowId, done.recordStart);
}

AppendedRows appendRows(const std::string& table, const StagedRows& rows) {
    if (rows.columns == 0) throw std::runtime_error("Cannot insert empty row data");
    std::lock_guard indexLock(tableIndexMutex);
    std::lock_guard dataLock(tableDataMutex);
    return appendStaged(table, rows, false);
}

}  // namespace PagerHandler

namespace CommandRunner {

void generateInsertTableStatement(const InsertStatement& insert) {
    std::lock_guard tableLock(tableLocks[insert.tableName]);

    // Reused from statement to statement: an INSERT allocates nothing here once they have grown.
    thread_local std::vector<Cell> cells;
    thread_local std::vector<const TableGlobalColumnNode*> expected;
    thread_local std::string keyColumn;
    cells.resize(insert.columns.size());
    for (std::size_t i = 0; i < insert.columns.size(); ++i) {
        cells[i].first.assign(insert.columns[i]);
        cells[i].second.first.assign(insert.values[i]);
        cells[i].second.second = false;
    }
    stableSortByName(cells, [](const Cell& cell) -> const std::string& { return cell.first; });

    const auto database = globalTableCache.find(currentDatabase);
    if (database == globalTableCache.end()) throw std::runtime_error("Database not found: " + currentDatabase + "\n");
    const auto table = database->second.find(insert.tableName);
    if (table == database->second.end()) throw std::runtime_error("Table not found: " + insert.tableName + "\n");
    if (!table->second.relational())
        throw std::runtime_error("Cannot INSERT into HFT table " + insert.tableName +
                                 ": its rows come from the tick feed");

    const TableGlobalColumnNode* key = storedColumns(table->second.columns, KeyColumnRule::last, expected);
    if (key != nullptr)
        keyColumn.assign(key->name);
    else
        keyColumn.clear();

    if (cells.size() != expected.size())
        throw std::runtime_error("the given column size does not match with the actual column size");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].first != expected[i]->name)
            throw std::runtime_error("error  get column Name " + cells[i].first + " instead of  " +
                                     expected[i]->name + "\n");
        if (expected[i]->unique) cells[i].second.second = true;
    }
    PagerHandler::insertRow(keyColumn, cells, insert.tableName);
}

}  // namespace CommandRunner
