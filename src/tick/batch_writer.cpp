#include "tick/batch_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "base/file_bytes.h"
#include "base/file_io.h"
#include "base/load_order.h"
#include "tick/symbol_slots.h"

std::unordered_map<std::int64_t, SlotRecord> batchWriterFileMap QUORCORE_LOAD_A(8);
constinit std::mutex batchWriterFileMapMutex;

IoUringQueue::IoUringQueue(const std::string& filePath) {
    if (io_uring_queue_init(256, &ring, 0) < 0) throw std::runtime_error("io_uring_queue_init failed");
    path = filePath;
    FileIo::FileDescriptor file = FileIo::openFile(path, O_WRONLY | O_CREAT, 0644);
    if (!file.isOpen()) {
        io_uring_queue_exit(&ring);
        throw std::runtime_error("open failed");
    }
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) {
        file.reset();
        io_uring_queue_exit(&ring);
        throw std::runtime_error("lseek failed");
    }
    fd = file.release();
    offset = end;
}

IoUringQueue::~IoUringQueue() {
    // Writes the kernel already holds must not outlive the bytes they read; writes never
    // submitted die with the ring.
    std::uint64_t tag = 0;
    int result = 0;
    for (unsigned submitted = inFlight_ - queued_; submitted > 0 && reap(tag, result); --submitted) {
    }
    FileIo::closeFile(fd);
    io_uring_queue_exit(&ring);
}

void IoUringQueue::appendRecord(std::span<const std::uint8_t> record) {
    if (record.size() > record_.size()) throw std::length_error("a tick record holds at most 20 words");
    if (!settle()) {
        // An earlier write may still read record_; this one goes out synchronously.
        positionedWrite(record.data(), record.size(), offset);
        offset += static_cast<std::int64_t>(record.size());
        return;
    }
    reopenIfDeleted();
    std::copy(record.begin(), record.end(), record_.begin());
    recordStart_ = offset;
    recordLength_ = record.size();

    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        positionedWrite(record_.data(), recordLength_, recordStart_);
        offset += static_cast<std::int64_t>(recordLength_);
        return;
    }
    io_uring_prep_write(sqe, fd, record_.data(), static_cast<unsigned>(recordLength_),
                        static_cast<std::uint64_t>(recordStart_));
    sqe->user_data = kRecordTag;
    offset += static_cast<std::int64_t>(recordLength_);
    ++inFlight_;
    ++queued_;
    if (submitQueued() < 0) {
        // The write stays queued over record_, which nothing touches until it is collected;
        // the bytes go out now, and the queued write later repeats them in place.
        positionedWrite(record_.data(), recordLength_, recordStart_);
        return;
    }
    std::uint64_t tag = 0;
    int result = 0;
    if (!reap(tag, result)) throw std::runtime_error("wait_cqe failed");
    if (result < 0) {
        offset = recordStart_;  // the next record takes its place: no hole
        throw std::runtime_error("write failed");
    }
    writeRest(tag, result);
    FileIo::syncData(fd);
}

void IoUringQueue::batchWrite(std::vector<std::string> parts) {
    if (parts.empty()) return;
    if (!settle()) {
        for (const std::string& part : parts) {
            positionedWrite(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(), offset);
            offset += static_cast<std::int64_t>(part.size());
        }
        return;
    }
    parts_ = std::move(parts);
    partStarts_.resize(parts_.size());
    partsInWrite_.assign(parts_.size(), 0);
    pieces_.resize(parts_.size());
    std::int64_t at = offset;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        partStarts_[i] = at;
        at += static_cast<std::int64_t>(parts_[i].size());
        pieces_[i] = iovec{parts_[i].data(), parts_[i].size()};
    }
    // Consecutive parts lie back to back in the file, so a run of them goes out as one write
    // from the parts' own bytes: one request, written in order, instead of one per part.
    for (std::size_t first = 0; first < parts_.size();) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        while (first + count < parts_.size() && count < kPartsPerWrite &&
               (count == 0 || bytes + parts_[first + count].size() <= kBytesPerWrite))
            bytes += parts_[first + count++].size();
        io_uring_sqe* sqe;
        while ((sqe = io_uring_get_sqe(&ring)) == nullptr) submit_and_drain();
        io_uring_prep_writev(sqe, fd, &pieces_[first], static_cast<unsigned>(count),
                             static_cast<std::uint64_t>(partStarts_[first]));
        sqe->user_data = first + 1;
        partsInWrite_[first] = count;
        offset = partStarts_[first] + static_cast<std::int64_t>(bytes);
        ++inFlight_;
        ++queued_;
        first += count;
    }
    submit_and_drain();
}

void IoUringQueue::submit_and_drain() {
    const int submitted = submitQueued();
    if (submitted < 0) throw std::runtime_error("submit failed");
    wait_all(static_cast<unsigned>(submitted), 0);
}

void IoUringQueue::wait_all(unsigned n, std::int64_t expected) {
    while (n > 0) {
        // One wait for all of them, then each completion as it stands in the queue.
        io_uring_cqe* cqe = nullptr;
        int r;
        do r = io_uring_wait_cqe_nr(&ring, &cqe, n);
        while (r == -EINTR);
        if (r < 0) throw std::runtime_error("wait_cqe failed");
        unsigned head;
        unsigned seen = 0;
        std::uint64_t tags[kMostReaped];
        int results[kMostReaped];
        io_uring_for_each_cqe(&ring, head, cqe) {
            if (seen == n || seen == kMostReaped) break;
            tags[seen] = cqe->user_data;
            results[seen++] = cqe->res;
        }
        // Marked seen before anyone acts on a result.
        io_uring_cq_advance(&ring, seen);
        inFlight_ -= seen;
        n -= seen;
        // Every write of the batch is finished before a failure among them is raised.
        const char* failure = nullptr;
        for (unsigned i = 0; i < seen; ++i) {
            if (results[i] < 0) {
                failure = failure != nullptr ? failure : "write failed";
            } else if (expected != 0 && results[i] != expected) {
                failure = failure != nullptr ? failure : "partial write detected";
            } else {
                writeRest(tags[i], results[i]);
            }
        }
        if (failure != nullptr) throw std::runtime_error(failure);
    }
}

// Brings the appender back to no write in flight; false when the kernel may still read its
// buffers.
bool IoUringQueue::settle() {
    if (queued_ > 0 && submitQueued() < 0) return false;
    while (inFlight_ > 0) {
        std::uint64_t tag = 0;
        int result = 0;
        if (!reap(tag, result)) return false;
        writeRest(tag, result);  // late: whatever it left unwritten goes out now
    }
    parts_.clear();
    partStarts_.clear();
    partsInWrite_.clear();
    return true;
}

// Submits every queued write; the number submitted, or a negative errno with the rest still
// queued.
int IoUringQueue::submitQueued() {
    int total = 0;
    while (queued_ > 0) {
        const int r = io_uring_submit(&ring);
        if (r == -EINTR) continue;
        if (r < 0) return r;
        if (r == 0) return -EAGAIN;
        queued_ -= std::min(static_cast<unsigned>(r), queued_);
        total += r;
    }
    return total;
}

// Collects one completion, marked seen before anyone acts on its result.
bool IoUringQueue::reap(std::uint64_t& tag, int& result) {
    io_uring_cqe* cqe = nullptr;
    int r;
    do r = io_uring_wait_cqe(&ring, &cqe);
    while (r == -EINTR);
    if (r < 0) return false;
    tag = cqe->user_data;
    result = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    --inFlight_;
    return true;
}

void IoUringQueue::writeRest(std::uint64_t tag, int result) {
    std::size_t done = result > 0 ? static_cast<std::size_t>(result) : 0;
    if (tag == kRecordTag) {
        if (done < recordLength_)
            positionedWrite(record_.data() + done, recordLength_ - done, recordStart_ + static_cast<std::int64_t>(done));
        return;
    }
    // A write of parts first .. first + count - 1 that stopped short: each part's missing tail.
    const std::size_t first = tag - 1;
    for (std::size_t i = first; i < first + partsInWrite_[first]; ++i) {
        const std::size_t length = parts_[i].size();
        if (done >= length) {
            done -= length;
            continue;
        }
        positionedWrite(reinterpret_cast<const std::uint8_t*>(parts_[i].data()) + done, length - done,
                        partStarts_[i] + static_cast<std::int64_t>(done));
        done = 0;
    }
}

void IoUringQueue::positionedWrite(const std::uint8_t* data, std::size_t length, std::int64_t at) {
    if (!FileIo::writeAllAt(fd, data, length, at)) throw std::runtime_error("write failed");
}

void IoUringQueue::reopenIfDeleted() {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink != 0) return;
    FileIo::FileDescriptor reopened = FileIo::openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!reopened.isOpen()) return;  // records go on to the deleted file
    const off_t end = ::lseek(reopened.get(), 0, SEEK_END);
    if (end < 0) return;
    FileIo::closeFile(fd);
    fd = reopened.release();
    offset = end;
}

namespace BatchWriter {

constinit std::atomic<std::uint64_t> graceRequested{0};
constinit std::atomic<std::uint64_t> graceAcknowledged{0};

namespace {

// All guarded by batchWriterFileMapMutex.
constinit bool parserRunning = false;
std::condition_variable graceGiven QUORCORE_LOAD_A(8);
std::condition_variable handOverEnded QUORCORE_LOAD_A(8);

using Retired = std::vector<std::unique_ptr<IoUringQueue>>;

// One change of a slot's record, made whole by applyEdit.
struct SlotEdit {
    enum class Holder {
        keep,
        handOverStarts,  // no table holds the slot until the hand-over ends: a change
        handOverEnds,    // table holds it
        released,        // its table was dropped: a change
    } holder = Holder::keep;
    std::string table;                    // for handOverEnds: the holder's data file
    bool takeAppender = false;            // the stored appender is taken out
    std::unique_ptr<IoUringQueue> store;  // stored, taking out the one stored before
    bool waits = false;                   // whether the slot's appender waits afterwards
    std::optional<std::int32_t> period;   // the slot's new batch period
};

// Under batchWriterFileMapMutex: id's record, or null while it has none.
const SlotRecord* findRecord(std::int64_t id) {
    const auto it = batchWriterFileMap.find(id);
    return it == batchWriterFileMap.end() ? nullptr : &it->second;
}

// Under batchWriterFileMapMutex, the one writer of a slot's record (and of its period): applies
// edit and returns the appender it took out, which the caller closes once no frame can hold it.
std::unique_ptr<IoUringQueue> applyEdit(std::int64_t id, SlotEdit edit) {
    SlotRecord& record = batchWriterFileMap[id];
    std::unique_ptr<IoUringQueue> taken;
    if (edit.takeAppender || edit.store) taken = std::move(record.appender);
    if (edit.store) record.appender = std::move(edit.store);
    record.appenderWaits = record.appender && edit.waits;
    switch (edit.holder) {
        case SlotEdit::Holder::keep:
            break;
        case SlotEdit::Holder::handOverStarts:
            record.handingOver = true;
            record.table.clear();
            ++record.changes;
            break;
        case SlotEdit::Holder::handOverEnds:
            record.handingOver = false;
            record.table = std::move(edit.table);
            break;
        case SlotEdit::Holder::released:
            record.table.clear();
            ++record.changes;
            break;
    }
    if (edit.period && id >= 0 && id < HFT::kSymbolSlots)
        HFT::symbolAccessArray[static_cast<std::size_t>(id)].ticks.store(*edit.period, std::memory_order_release);
    return taken;
}

// Returns (lock held again) once no hand-over of id is under way.
void waitForHandOver(std::unique_lock<std::mutex>& lock, std::int64_t id) {
    handOverEnded.wait(lock, [id] {
        const SlotRecord* record = findRecord(id);
        return record == nullptr || !record->handingOver;
    });
}

// Returns (lock held again) once a running packet parser has been between frames since the
// call: whatever it held or had accepted before the call, it holds no more.
void waitForGrace(std::unique_lock<std::mutex>& lock) {
    if (!parserRunning) return;
    const std::uint64_t wanted = graceRequested.load(std::memory_order_relaxed) + 1;
    graceRequested.store(wanted, std::memory_order_relaxed);
    graceGiven.wait(lock, [&] {
        return !parserRunning || graceAcknowledged.load(std::memory_order_relaxed) >= wanted;
    });
}

// Closes what the caller took out of the map (under lock) once no packet parser can hold it;
// leaves lock unlocked, and the closing outside it.
void closeRetired(Retired retired, std::unique_lock<std::mutex>& lock) {
    if (!retired.empty()) waitForGrace(lock);
    lock.unlock();
    retired.clear();
}

bool sameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Whether file is target itself or lies in the folder target (absolute and normal), compared by
// name: the file may be gone.
bool writesUnder(const std::string& file, const std::filesystem::path& target) {
    std::error_code error;
    const std::filesystem::path normal = std::filesystem::absolute(file, error).lexically_normal();
    return normal == target || normal.parent_path() == target;
}

}  // namespace

ParserPresence::ParserPresence() {
    std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
    parserRunning = true;
}

ParserPresence::~ParserPresence() {
    {
        std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
        parserRunning = false;
    }
    graceGiven.notify_all();
}

void acknowledgeGrace() {
    {
        std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
        graceAcknowledged.store(graceRequested.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    graceGiven.notify_all();
}

IoUringQueue* findAppender(std::int64_t id) {
    std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
    const SlotRecord* record = findRecord(id);
    return record == nullptr ? nullptr : record->appender.get();
}

bool storeAppender(std::int64_t id, std::unique_ptr<IoUringQueue> appender) {
    {
        std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
        waitForHandOver(lock, id);
        const SlotRecord* record = findRecord(id);
        if (record == nullptr || !record->appender) {
            SlotEdit edit;
            edit.store = std::move(appender);
            applyEdit(id, std::move(edit));
            return true;
        }
    }
    return false;  // the refused appender closes here, outside the lock
}

void retireAppender(std::int64_t id) {
    std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
    Retired retired;
    SlotEdit edit;
    edit.takeAppender = true;
    if (auto taken = applyEdit(id, std::move(edit))) retired.push_back(std::move(taken));
    closeRetired(std::move(retired), lock);
}

void handOverSlot(int id, std::span<const std::int64_t> precisions, bool withTop, const std::string& dataPath,
                  std::unique_ptr<IoUringQueue> appender, StoredAppender stored, std::optional<std::int32_t> period) {
    HFT::TableColumn::checkFits(precisions);
    std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
    waitForHandOver(lock, id);
    // Everything that may fail comes before step 1, so that a hand-over once started ends.
    SlotEdit end;
    end.holder = SlotEdit::Holder::handOverEnds;
    end.table = dataPath;
    end.period = period;
    const SlotRecord* record = findRecord(id);
    // The stored appender stays when it writes the new table's file and the file was not emptied
    // (a load), or when it waits for this very table (stored by ENABLE BATCH WRITING while no
    // table held the slot).
    const bool keepStored = record != nullptr && record->appender &&
                            (stored == StoredAppender::keepSameFile || record->appenderWaits) &&
                            sameFile(record->appender->path, dataPath);
    SlotEdit start;
    start.holder = SlotEdit::Holder::handOverStarts;
    start.takeAppender = true;
    std::unique_ptr<IoUringQueue> old = applyEdit(id, std::move(start));
    if (old) waitForGrace(lock);
    lock.unlock();
    HFT::symbolAccessArray[static_cast<std::size_t>(id)].publishLayout(id, precisions, withTop);
    lock.lock();
    waitForGrace(lock);
    if (keepStored) std::swap(old, appender);
    end.store = std::move(appender);
    // Every store waits for the hand-over's end, so the entry is empty since step 1.
    Retired retired;
    if (auto displaced = applyEdit(id, std::move(end))) retired.push_back(std::move(displaced));
    closeRetired(std::move(retired), lock);
    handOverEnded.notify_all();
    // The appender retired or refused closes here, outside the lock.
}

SlotClaim claimSlot(int id, const std::string& dataPath) {
    std::string table;
    SlotClaim claim{SlotClaim::Holder::none, 0, dataPath};
    {
        std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
        waitForHandOver(lock, id);
        if (const SlotRecord* record = findRecord(id)) {
            table = record->table;
            claim.changes = record->changes;
        }
    }
    if (!table.empty())
        claim.holder = sameFile(table, dataPath) ? SlotClaim::Holder::thisTable : SlotClaim::Holder::another;
    return claim;
}

bool storeEnabled(int id, const SlotClaim& claim, std::unique_ptr<IoUringQueue> appender,
                  std::optional<std::int32_t> ticks) {
    if (claim.holder == SlotClaim::Holder::another) return false;
    std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
    waitForHandOver(lock, id);
    const SlotRecord* record = findRecord(id);
    const std::string table = record != nullptr ? record->table : std::string();
    // The table holds the slot now, whatever happened since the claim; or no table held it then
    // and nothing changed since, so that the appender waits for the slot's next hand-over.
    const bool holds = !table.empty() && sameFile(table, claim.dataPath);
    const bool waits = table.empty() && claim.holder == SlotClaim::Holder::none &&
                       (record != nullptr ? record->changes : 0) == claim.changes;
    const bool serves = record != nullptr && record->appender && sameFile(record->appender->path, claim.dataPath);
    // Changed hands since, or no appender of the table's file: the statement counts as done
    // before the change, which took the slot's appender out; appender closes on return,
    // outside the lock.
    if ((!holds && !waits) || (!serves && !appender)) return false;
    SlotEdit edit;
    if (!serves) edit.store = std::move(appender);  // a stored one of the same file stays
    edit.waits = waits;
    edit.period = ticks;
    Retired retired;
    if (auto taken = applyEdit(id, std::move(edit))) retired.push_back(std::move(taken));
    closeRetired(std::move(retired), lock);
    return true;
}

bool appenderServes(int id, const std::string& dataPath) {
    std::string served;
    {
        std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
        const SlotRecord* record = findRecord(id);
        if (record == nullptr || !record->appender) return false;
        served = record->appender->path;
    }
    return sameFile(served, dataPath);
}

void retireAppendersOf(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target = fs::absolute(path, error).lexically_normal();
    Retired retired;
    std::unique_lock<std::mutex> lock(batchWriterFileMapMutex);
    // Whatever was taken out before a failure is still closed only after the grace period.
    try {
        retired.reserve(batchWriterFileMap.size());
        for (auto& [id, record] : batchWriterFileMap) {
            SlotEdit edit;
            edit.takeAppender = record.appender && writesUnder(record.appender->path, target);
            if (!record.table.empty() && writesUnder(record.table, target)) edit.holder = SlotEdit::Holder::released;
            if (!edit.takeAppender && edit.holder == SlotEdit::Holder::keep) continue;
            // An appender that stays keeps waiting or recording as it did.
            edit.waits = record.appenderWaits;
            if (auto taken = applyEdit(id, std::move(edit))) retired.push_back(std::move(taken));
        }
    } catch (...) {
        closeRetired(std::move(retired), lock);
        throw;
    }
    closeRetired(std::move(retired), lock);
}

bool writeHFTDataToIndexFile(int id) { return writeHFTDataToIndexFile(id, HFT::symbolAccessArray[id].layout()); }

bool writeHFTDataToIndexFile(int id, const HFT::FrameLayout& layout) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[id];
    // The counter goes on while batch writing is off; it rests at the top of its range, from
    // where it still reaches every period that can be set.
    if (slot.tickCounter < INT32_MAX) ++slot.tickCounter;
    const std::int32_t ticks = slot.ticks.load(std::memory_order_acquire);
    if (ticks <= 0 || slot.tickCounter < ticks) return false;
    slot.tickCounter = 0;
    // Looked up only when a record is due: the frames between cost no lock. The period and the
    // appender change together under the mutex, so the period is read again there: one read
    // before a hand-over switched batch writing off must not reach the appender stored with it.
    IoUringQueue* appender = nullptr;
    {
        std::lock_guard<std::mutex> lock(batchWriterFileMapMutex);
        const SlotRecord* record = findRecord(id);
        if (record != nullptr && !record->appenderWaits && slot.ticks.load(std::memory_order_relaxed) > 0)
            appender = record->appender.get();
    }
    if (appender == nullptr) return false;

    std::uint8_t record[8 * (HFT::kMaxColumns + HFT::kTopWords)];
    std::size_t length = 0;
    for (std::int32_t c = 0; c < layout.columns; ++c, length += 8)
        FileBytes::storeLittle(record + length, slot.columns[c].latest());
    if (layout.hasTop)
        for (const auto& word : slot.top) {
            FileBytes::storeLittle(record + length, word.load(std::memory_order_relaxed));
            length += 8;
        }
    if (length > 0) appender->appendRecord({record, length});
    return true;
}

}  // namespace BatchWriter
