#pragma once

#include <liburing.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tick/symbol_slots.h"

// The io_uring appender of one HFT table's data file (tick records, doc/tick_records.md).
// The file stays open between records. Once stored in batchWriterFileMap an appender is used
// by the packet parser thread only, so it takes no lock.
//
// The bytes of every write the kernel may still read belong to the appender: a write is
// never left over released memory, whether its submission or its wait failed. Such a write
// is settled (submitted, collected, and whatever it left unwritten written) before the
// appender's buffers are used again; until then new records go out by positioned writes.
class IoUringQueue {
public:
    // Opens (creating when missing) path for appending after its current end. Throws
    // std::runtime_error "io_uring_queue_init failed", "open failed" or "lseek failed",
    // leaving nothing open.
    explicit IoUringQueue(const std::string& filePath);
    ~IoUringQueue();
    IoUringQueue(const IoUringQueue&) = delete;
    IoUringQueue& operator=(const IoUringQueue&) = delete;

    // Appends one record and syncs its data. A file deleted while open is recreated first.
    // A short write is completed; a failed one throws "write failed" (the next record then
    // takes its place) and a failed wait "wait_cqe failed". Without a free submission entry
    // the record goes out by a positioned write without a sync. At most 160 bytes
    // (std::length_error otherwise).
    void appendRecord(std::span<const std::uint8_t> record);

    // Appends the parts in order and returns once they are written: consecutive parts go out
    // together as one write, the writes are submitted at once and their completions collected
    // together. Throws "submit failed", "write failed" or "wait_cqe failed"; the parts stay the
    // appender's until the kernel is done with them.
    void batchWrite(std::vector<std::string> parts);

    // Submits what is queued and waits for that many completions; throws "submit failed".
    void submit_and_drain();

    // Collects n completions of writes in flight (n must not exceed them), waiting once for
    // all of them. Throws "wait_cqe failed", "write failed", or, when expected is not 0 and a
    // write's result differs, "partial write detected". With expected 0 a short write is
    // completed.
    void wait_all(unsigned n, std::int64_t expected);

    io_uring ring{};     // 256 entries, no setup flags
    int fd = -1;         // the open data file
    std::int64_t offset = 0;  // file offset of the next write
    std::string path;    // kept for reopening

private:
    static constexpr std::uint64_t kRecordTag = 0;  // user data of appendRecord's write

    bool settle();
    int submitQueued();
    bool reap(std::uint64_t& tag, int& result);
    void writeRest(std::uint64_t tag, int result);
    void positionedWrite(const std::uint8_t* data, std::size_t length, std::int64_t at);
    void reopenIfDeleted();

    std::array<std::uint8_t, 160> record_{};  // bytes of appendRecord's write
    std::int64_t recordStart_ = 0;
    std::size_t recordLength_ = 0;
    // A write of parts takes at most this many, and this many bytes unless it is one part
    // (a completion's result must hold its length).
    static constexpr std::size_t kPartsPerWrite = 1024;
    static constexpr std::size_t kBytesPerWrite = std::size_t{1} << 30;
    static constexpr unsigned kMostReaped = 64;  // completions taken from the queue at once

    std::vector<std::string> parts_;  // bytes of batchWrite's writes (tag = first part's index + 1)
    std::vector<std::int64_t> partStarts_;
    std::vector<std::size_t> partsInWrite_;  // at a write's first part: how many parts it writes
    std::vector<iovec> pieces_;              // the parts' bytes, as the writes take them
    unsigned inFlight_ = 0;  // writes handed to the ring whose completions are not collected
    unsigned queued_ = 0;    // of those, the ones not yet submitted
};

// One symbol slot's batch writing, all of it in one record so that its parts change together.
// Guarded by batchWriterFileMapMutex, and changed only by BatchWriter's functions below, each
// change in one step under that mutex.
struct SlotRecord {
    std::string table;                        // data file of the table holding the slot, "" for none
    std::unique_ptr<IoUringQueue> appender;   // null: none
    bool appenderWaits = false;               // stored for the slot's next hand-over: writes nothing
    std::uint64_t changes = 0;                // hand-overs and releases so far (claims compare it)
    bool handingOver = false;                 // a hand-over is under way: no claim or store meanwhile
};

// The slot records by HFT symbol id (a missing one is an empty record). Looked up and changed
// only through BatchWriter, which holds batchWriterFileMapMutex for each lookup or change.
extern std::unordered_map<std::int64_t, SlotRecord> batchWriterFileMap;
extern std::mutex batchWriterFileMapMutex;

namespace BatchWriter {

// Retiring an appender (taking it out of the map and closing it) must never close one that the
// packet parser is writing through. The parser holds an appender only inside
// writeHFTDataToIndexFile, having found it under the map's mutex. So a retiring thread takes the
// appender out under that mutex and then waits for a grace period: it raises a request, and the
// parser acknowledges between frames (betweenFrames), where it holds none. Any lookup before the
// removal belongs to a frame that ends before that acknowledgement; any lookup after it misses.
// Only then is the appender closed. While no packet parser runs (ParserPresence), nothing can
// hold an appender and it is closed at once. The wait is one frame at most, and it also tells the
// caller that no record of the retired appender is written after the call returns.

// Marks a running packet parser for the lifetime of the object: set up before its first frame,
// gone after its last. A waiting retirement ends when the parser leaves.
class ParserPresence {
public:
    ParserPresence();
    ~ParserPresence();
    ParserPresence(const ParserPresence&) = delete;
    ParserPresence& operator=(const ParserPresence&) = delete;
};

extern std::atomic<std::uint64_t> graceRequested;
extern std::atomic<std::uint64_t> graceAcknowledged;
void acknowledgeGrace();

// Packet parser, between frames (it holds no appender): acknowledges a waiting retirement. One
// relaxed load when none waits.
inline void betweenFrames() {
    if (graceRequested.load(std::memory_order_relaxed) != graceAcknowledged.load(std::memory_order_relaxed))
        acknowledgeGrace();
}

// The stored appender of id, or null.
IoUringQueue* findAppender(std::int64_t id);

// Stores appender under id unless one is stored there already (a null entry counts as none);
// returns whether it was stored. A refused appender is destroyed.
bool storeAppender(std::int64_t id, std::unique_ptr<IoUringQueue> appender);

// A slot changes hands (CREATE HFT TABLE on it, or a load placing a table on it) only here. A
// frame takes one view of its slot: the layout it was accepted under, from which it builds its
// record, and the appender it finds under the map's mutex, which always writes the file of the
// table whose layout the slot holds. The hand-over keeps the two together:
//   1. it takes the stored appender out and waits a grace period: no frame writes through it
//      any more;
//   2. it publishes the new layout;
//   3. it waits a grace period: every frame accepted under the old layout has ended;
//   4. only then it stores the new table's appender.
// A frame that found the old appender ended before 2, so its layout and its top words were the
// old table's; a frame accepted under the old layout ended before 4, so it cannot find the new
// appender. No record mixes two tables, in layout or in file. Frames due between 1 and 4 write
// no record. An appender that waits for its table (storeEnabled) is taken out in 1 like any
// other; no frame wrote through it.
//
// A hand-over is under way from step 1 to step 4 and counts as a change of the slot from step
// 1: a claim or a store of ENABLE BATCH WRITING waits for its end, and a claim taken before it
// no longer matches. Hand-overs of one slot follow one another.
//
// Caller's thread: slot id becomes the table whose data file is dataPath, laid out with one
// column per precision and withTop, with appender (null: none until ENABLE BATCH WRITING),
// and with period as its batch period (none: the slot's period stays), set in step 4. Under
// keepSameFile a stored appender of dataPath stays and appender is destroyed (a load: the file
// was not emptied, and the stored appender knows where its last record ended); otherwise the
// stored appender is retired, unless it waits for this very table (storeEnabled). More than 16
// columns is refused with std::length_error before anything changes.
enum class StoredAppender { keepSameFile, retire };
void handOverSlot(int id, std::span<const std::int64_t> precisions, bool withTop, const std::string& dataPath,
                  std::unique_ptr<IoUringQueue> appender, StoredAppender stored,
                  std::optional<std::int32_t> period = std::nullopt);

// Who holds slot id as ENABLE BATCH WRITING of the table whose data file is dataPath finds it:
// that table (its layout came from the table's hand-over and no drop released it since), no
// table (never handed over, or its table dropped), or another table. Taken before the
// statement changes anything, once no hand-over of the slot is under way; the statement's
// change of the slot is stored against it (storeEnabled).
struct SlotClaim {
    enum class Holder { thisTable, none, another } holder;
    std::uint64_t changes;  // the slot's hand-overs and releases so far
    std::string dataPath;   // the claiming table's data file
};
SlotClaim claimSlot(int id, const std::string& dataPath);

// ENABLE BATCH WRITING, in one step once no hand-over of slot id is under way: sets the slot's
// period to ticks (none: left as it is) and stores appender (null: none made, the stored one
// writes the table's file already), retiring the stored one (after a grace period) unless it
// writes the same file, which stays. Done when the claiming table holds the slot now (the
// appender records), or when no table held it at the claim and nothing changed since (the
// appender waits: no frame writes through it, since the slot's layout, if any, is a dropped
// table's, until the slot's next hand-over keeps it, the slot handed to its table, or retires
// it like any stored appender). Otherwise the slot went to another table since the claim, or
// its table was dropped: nothing changes and appender is destroyed, as the hand-over would
// have retired it had the statement come first. Returns whether it was done.
bool storeEnabled(int id, const SlotClaim& claim, std::unique_ptr<IoUringQueue> appender,
                  std::optional<std::int32_t> ticks = std::nullopt);

// Whether the stored appender of id writes dataPath.
bool appenderServes(int id, const std::string& dataPath);

// Retires the stored appender of id, if any, and leaves the entry null.
void retireAppender(std::int64_t id);

// DROP TABLE and DROP DATABASE, before the files go: retires every appender writing the file
// path, or a file in the folder path, so that no record recreates a dropped table's file; a
// slot holding such a table holds none any more (an appender stored for it then waits for the
// slot's next hand-over, storeEnabled).
void retireAppendersOf(const std::string& path);

// Packet parser, at the end of every accepted frame of table id (0 to 99), with the layout the
// frame was checked against: counts the frame and, every HFT::TableColumn::ticks frames,
// appends the latest value of each column (and the top words of a TOP table) through the
// table's appender, the record built from that layout, not from the slot's current one. True
// when a record was due and an appender exists that may write, written or not (a table
// without columns or TOP writes nothing; an appender waiting for its table's slot writes
// nothing). Throws the appender's errors, which the caller must catch.
bool writeHFTDataToIndexFile(int id, const HFT::FrameLayout& layout);

// The same with the slot's current layout, for callers that change no slot meanwhile (tests).
bool writeHFTDataToIndexFile(int id);

}  // namespace BatchWriter
