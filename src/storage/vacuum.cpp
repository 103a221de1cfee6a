#include "storage/vacuum.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/load_order.h"
#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/file_names.h"
#include "storage/index_build.h"
#include "storage/index_record.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/update_marker.h"

std::thread vacuumThread QUORCORE_LOAD_A(9);
constinit std::atomic<bool> shuttingDown{false};  // row A17: constant, no code at load

namespace PagerHandler {
constinit VacuumStageHook vacuumStageHook = nullptr;
}  // namespace PagerHandler

namespace {

// The thread closing the files the last swap replaced; taken only with replacedFilesMutex.
constinit std::mutex replacedFilesMutex;
std::jthread replacedFilesCloser QUORCORE_LOAD_A(20);

void reachStage(PagerHandler::VacuumStage stage) {
    if (PagerHandler::vacuumStageHook != nullptr) PagerHandler::vacuumStageHook(stage);
}

[[noreturn]] void failOn(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error(formatText("Vacuum cannot {} {}: {}", what, path, std::strerror(error)));
}

// A temporary file written through one buffer; every write, the sync and the close are checked.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)), buffer_(std::make_unique<char[]>(kBuffer)) {
        fd_ = FileIo::openFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd_.isOpen()) failOn("create", path_, errno);
    }

    void append(const void* from, std::size_t length) {
        if (length > kBuffer - used_) {
            flush();
            if (length > kBuffer) {
                writeAll(static_cast<const char*>(from), length);
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, from, length);
        used_ += length;
    }

    void appendZeros(std::int64_t count) {
        while (count > 0) {
            if (used_ == kBuffer) flush();
            const std::size_t n = std::min<std::size_t>(kBuffer - used_, static_cast<std::size_t>(count));
            std::memset(buffer_.get() + used_, 0, n);
            used_ += n;
            count -= static_cast<std::int64_t>(n);
        }
    }

    // Hands the rest to the disk without waiting, so that the three temporaries are written
    // out together and each finish waits only for what is still in flight.
    void startWriteback() { flush(); }

    // Everything on disk, and the file closed.
    void finish() {
        flush();
        if (!FileIo::syncFile(fd_.get())) failOn("sync", path_, errno);
        if (!fd_.close()) failOn("close", path_, errno);
    }

private:
    static constexpr std::size_t kBuffer = 1 << 18;

    void flush() {
        writeAll(buffer_.get(), used_);
        used_ = 0;
    }

    // Each block written is handed to the disk at once, so the write-out runs beside the scan
    // and the sync waits only for the last block. Only a head start: finish syncs it all.
    void writeAll(const char* p, std::size_t length) {
        if (FileIo::writeSome(fd_.get(), p, length) < length) failOn("write", path_, errno);
        FileIo::startWriteback(fd_.get(), written_, static_cast<std::int64_t>(length));
        written_ += static_cast<std::int64_t>(length);
    }

    std::string path_;
    FileIo::FileDescriptor fd_;
    std::int64_t written_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// The table's files as they were before the swap, held open across the renames so that the
// renames do not free their blocks: freeing waits for the device where the file system discards
// freed blocks. Their last close frees them, on a short-lived thread once the swap is done.
class ReplacedFiles {
public:
    ReplacedFiles(const std::string& database, const std::string& table) {
        // One that cannot be opened is freed by its rename instead.
        for (std::size_t i = 0; i < kTableFiles.size(); ++i)
            files_[i] = FileIo::openFile(PagerHandler::tableFilePath(database, table, kTableFiles[i]), O_RDONLY);
    }
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    // Closes them on their own thread; the previous swap's closer is waited for first, so
    // descriptors never pile up.
    void closeLater() {
        std::lock_guard lock(replacedFilesMutex);
        if (replacedFilesCloser.joinable()) replacedFilesCloser.join();
        try {
            replacedFilesCloser = std::jthread([files = std::move(files_)]() mutable {
                for (FileIo::FileDescriptor& file : files) file.reset();
            });
        } catch (const std::system_error&) {
            // No thread to be had: they were closed here.
        }
    }

private:
    std::array<FileIo::FileDescriptor, 3> files_;
};

// Removes what a vacuum of the table left behind before its marker. Only files: a folder in the
// way is left for the next create to fail on.
void removeTemporaries(const std::string& database, const std::string& table) {
    for (const TableFile file : kTableFiles)
        FileIo::removeFile(PagerHandler::vacuumTemporaryPath(database, table, file));
    FileIo::removeFile(PagerHandler::vacuumMarkerTemporaryPath(database, table));
}

// The marker counts by its presence alone, so it is written in place and not synced: a crash
// may leave it empty, which still finishes the swap. Its folder sync makes it durable; the
// temporaries were synced, with their entries, before it was created.
void writeMarker(const std::string& marker, const std::string& content, const std::string& folder) {
    FileIo::FileDescriptor fd = FileIo::openFile(marker, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd.isOpen()) failOn("create", marker, errno);
    if (!FileIo::writeAll(fd.get(), content)) failOn("write", marker, errno);
    if (!fd.close()) failOn("close", marker, errno);
    FileIo::syncFolder(folder);
}

void removeMarker(const std::string& marker, const std::string& folder) {
    if (!FileIo::removeFile(marker) && errno != ENOENT) failOn("remove", marker, errno);
    // A marker that came back after a crash would rename the next vacuum's unfinished files.
    FileIo::syncFolder(folder);
}

// Writes the compacted copy of the table's files to their temporaries (vacuumTemporaryPath),
// synced. The marker (vacuumMarkerPath) is present only while the three complete temporaries are
// being renamed over the table's files.
void writeTemporaries(const std::string& database, const std::string& table, const StoredLayout& layout) {
    TemporaryFile index(PagerHandler::vacuumTemporaryPath(database, table, TableFile::index));
    TemporaryFile data(PagerHandler::vacuumTemporaryPath(database, table, TableFile::data));
    TemporaryFile tombstones(PagerHandler::vacuumTemporaryPath(database, table, TableFile::tombstones));
    std::vector<unsigned char> entry(static_cast<std::size_t>(layout.recordSize()));
    std::int64_t next = 0;  // the next free offset in the new data file
    std::int64_t kept = 0;
    PagerHandler::scanRowViews(database, table, [&](const ScannedView& record) {
        IndexRecord::setRowId(entry.data(), record.rowId);
        // A record's texts mostly lie side by side in the old data file: one copy for each run.
        const char* run = nullptr;
        std::size_t runLength = 0;
        for (std::size_t j = 0; j < record.texts.size(); ++j) {
            const std::string_view text = record.texts[j];
            const auto length = static_cast<std::int64_t>(text.size());
            IndexRecord::setSpan(entry.data(), j, next, next + length);
            next += length;
            if (text.empty()) continue;
            if (run + runLength != text.data()) {
                if (runLength > 0) data.append(run, runLength);
                run = text.data();
                runLength = 0;
            }
            runLength += text.size();
        }
        if (runLength > 0) data.append(run, runLength);  // the views last only for this call
        index.append(entry.data(), entry.size());
        ++kept;
        return true;
    });
    tombstones.appendZeros(kept);  // every kept record is live
    index.startWriteback();
    data.startWriteback();
    tombstones.startWriteback();
    index.finish();
    data.finish();
    tombstones.finish();
}

}  // namespace

namespace PagerHandler {

void finishInterruptedVacuum(const std::string& database, const std::string& table) {
    const std::string marker = vacuumMarkerPath(database, table);
    if (!MyUtility::checkIfFileExist(marker)) {
        removeTemporaries(database, table);
        return;
    }
    // The marker is written only after all three temporaries are complete and synced, so the
    // swap can always be finished forward.
    for (const TableFile file : kTableFiles) {
        const std::string temporary = vacuumTemporaryPath(database, table, file);
        if (MyUtility::checkIfFileExist(temporary)) FileIo::renameFile(temporary, tableFilePath(database, table, file));
    }
    // The old files' descriptors name no file of the table now.
    FileCache::forget(tableFilePrefix(database, table));
    FileIo::syncFolder(tableFolder(database));
    removeMarker(marker, tableFolder(database));
}

void vacuumTable(const std::string& database, const std::string& table) {
    std::lock_guard lock(tableLocks[table]);
    finishInterruptedVacuum(database, table);
    // An interrupted UPDATE names positions that the compaction would move.
    finishInterruptedUpdate(database, table);
    for (const TableFile file : kTableFiles)
        if (!FileIo::openFile(tableFilePath(database, table, file), O_RDONLY).isOpen()) return;
    const StoredLayout layout = storedLayout(database, table);
    // Without its columns the table's records cannot be read, so they cannot be kept.
    if (!layout.known) return;

    const std::string folder = tableFolder(database);
    const std::string marker = vacuumMarkerPath(database, table);
    try {
        writeTemporaries(database, table, layout);
        FileIo::syncFolder(folder);
        reachStage(VacuumStage::temporariesSynced);
        writeMarker(marker, vacuumMarkerText(table), folder);
    } catch (...) {
        // A marker that was created goes first and durably: without its temporaries it
        // finishes nothing, but it must not outlive them into the next vacuum's.
        if (FileIo::removeFile(marker)) {
            try {
                FileIo::syncFolder(folder);
            } catch (...) {
            }
        }
        removeTemporaries(database, table);
        throw;
    }
    reachStage(VacuumStage::markerWritten);

    // From here on the swap only goes forward: a failure leaves the marker, and the next
    // vacuum of the table (at the latest the next start) finishes it. Each rename replaces
    // its target whole.
    constexpr std::array<VacuumStage, 3> renamed = {VacuumStage::indexRenamed, VacuumStage::dataRenamed,
                                                    VacuumStage::deleteRenamed};
    ReplacedFiles replaced(database, table);
    for (std::size_t i = 0; i < kTableFiles.size(); ++i) {
        FileIo::renameFile(vacuumTemporaryPath(database, table, kTableFiles[i]),
                           tableFilePath(database, table, kTableFiles[i]));
        reachStage(renamed[i]);
    }
    // The old files' descriptors name no file of the table now.
    FileCache::forget(tableFilePrefix(database, table));
    FileIo::syncFolder(folder);
    removeMarker(marker, folder);
    replaced.closeLater();
}

void waitForReplacedFiles() {
    std::lock_guard lock(replacedFilesMutex);
    if (replacedFilesCloser.joinable()) replacedFilesCloser.join();
}

}  // namespace PagerHandler

void vacuumCachedTables() {
    std::vector<std::pair<std::string, std::string>> tables;
    for (const auto& [database, schemas] : globalTableCache)
        for (const auto& [name, schema] : schemas)
            if (schema.relational()) tables.emplace_back(database, name);
    // A table that cannot be compacted (a full disk, a damaged record) keeps its files; the
    // others are still compacted and the start-up goes on.
    for (const auto& [database, table] : tables) {
        try {
            PagerHandler::vacuumTable(database, table);
            continue;
        } catch (const std::exception&) {
            // An error of the moment must not leave the table half settled in this process: a
            // second pass finishes a begun swap or UPDATE forward, as the next start would.
        }
        try {
            PagerHandler::vacuumTable(database, table);
        } catch (const std::exception& e) {
            reportSkippedTable("Vacuum", database, table, e.what());
            // Files between two states that only the finished swap or UPDATE makes one table
            // would read wrong: the table is refused until a start or USE settles it.
            const bool swapping = MyUtility::checkIfFileExist(PagerHandler::vacuumMarkerPath(database, table));
            const bool updating = MyUtility::checkIfFileExist(PagerHandler::updateMarkerPath(database, table));
            if (swapping || updating) globalTableCache[database].erase(table);
        }
    }
}

void runVacuum() {
    std::lock_guard lock(dbMutex);
    vacuumCachedTables();
}

void vacuumScheduler() {
    using namespace std::chrono_literals;
    while (!shuttingDown.load()) {
        for (int i = 0; i < 360; ++i) {
            if (shuttingDown.load()) return;
            std::this_thread::sleep_for(60s);
        }
        if (shuttingDown.load()) return;
        try {
            // The pass moves records, so the trees are rebuilt before dbMutex is let go.
            std::lock_guard lock(dbMutex);
            vacuumCachedTables();
            initializePrimaryIndexBtrees("abcd", true);
        } catch (const std::exception& e) {
            std::cerr << "vacuum failed: " << e.what() << std::endl;
        }
    }
}

void startVacuumThread() { vacuumThread = std::thread(vacuumScheduler); }
