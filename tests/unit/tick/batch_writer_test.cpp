/*
 * Tests the per-slot batch writer and its io_uring appender, IoUringQueue. Wrappers around
 * io_uring_submit and __io_uring_get_cqe inject refused submissions, halved write lengths and
 * interrupted waits, armed by atomic counters that the tests set and TearDown clears. The fixture
 * lays out a slot, sets its period and counter, and stores an appender on a file in the test's own
 * folder; frame() applies one parsed frame to the columns and top words, then gives the batch
 * writer its turn. A record is the latest value of each column followed by the top words, as
 * 8-byte little-endian words, which le() builds for comparison. Other tests drive IoUringQueue
 * directly or hand a slot over while a parser thread runs.
 */
#include "tick/batch_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/slots.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tick/symbol_slots.h"

// Fault injection: the test binary is linked with --wrap for these two liburing entry points.
namespace {
std::atomic<int> failSubmits{0};     // submissions to refuse with -EAGAIN, nothing submitted
std::atomic<int> shortenSubmits{0};  // submissions whose queued writes are cut to half
std::atomic<int> interruptWaits{0};  // completion waits to end with -EINTR
// Counts the waits the wrapper ended with -EINTR, so that a test can tell the appender really
// waited.
std::atomic<int> interrupted{0};
}  // namespace

extern "C" {
// The linker resolves these to liburing's own entry points.
int __real_io_uring_submit(struct io_uring* ring);
int __real___io_uring_get_cqe(struct io_uring* ring, struct io_uring_cqe** cqe, unsigned submit, unsigned wait_nr,
                              sigset_t* sigmask);

// Each counter is decremented once per use, so setting it to 1 affects only the next call.
int __wrap_io_uring_submit(struct io_uring* ring) {
    if (failSubmits.load() > 0) {
        failSubmits.fetch_sub(1);
        return -EAGAIN;
    }
    if (shortenSubmits.load() > 0) {
        shortenSubmits.fetch_sub(1);
        // Walks the entries queued but not yet submitted, from sqe_head to sqe_tail masked into
        // the ring, and halves each length: a 24-byte record goes out as 12 bytes, leaving the
        // appender to write the rest.
        for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) ring->sq.sqes[i & ring->sq.ring_mask].len /= 2;
    }
    return __real_io_uring_submit(ring);
}

int __wrap___io_uring_get_cqe(struct io_uring* ring, struct io_uring_cqe** cqe, unsigned submit, unsigned wait_nr,
                              sigset_t* sigmask) {
    // Returns before the real call, so no completion is taken from the ring.
    if (interruptWaits.load() > 0) {
        interruptWaits.fetch_sub(1);
        interrupted.fetch_add(1);
        return -EINTR;
    }
    return __real___io_uring_get_cqe(ring, cqe, submit, wait_nr, sigmask);
}
}

namespace {

// The record bytes of the given words, little-endian.
std::string le(std::initializer_list<std::int64_t> words) {
    std::string out;
    for (std::int64_t w : words)
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(w) >> (8 * i)));
    return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    // A view over the bytes of s, which must outlive it.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class BatchWriterTest : public TempDirTest {
protected:
    void TearDown() override {
        // Clears the fault counters so that a test that stopped early leaves none armed, and
        // resets the used slots before the base class removes the folder.
        failSubmits = shortenSubmits = interruptWaits = 0;
        for (int id : used_) resetSlot(id);
        TempDirTest::TearDown();
    }

    // Lays out slot id with the given number of columns and batch period, with an appender
    // on file.
    HFT::TableColumn& table(int id, int columns, bool withTop, int ticks, const std::string& file) {
        // Remembered so that TearDown resets this slot.
        used_.push_back(id);
        auto& slot = HFT::symbolAccessArray[id];
        std::vector<std::int64_t> precision(columns, 0);
        slot.publishLayout(id, precision, withTop);
        slot.ticks = ticks;
        slot.tickCounter = 0;
        // storeAppender reports whether it stored the appender; a fresh slot must take it.
        EXPECT_TRUE(BatchWriter::storeAppender(id, std::make_unique<IoUringQueue>(file)));
        return slot;
    }

    // One accepted frame as the packet parser applies it, then the batch writer's turn.
    static bool frame(HFT::TableColumn& slot, int id, std::initializer_list<std::int64_t> values,
                      std::initializer_list<std::int64_t> top = {}) {
        int c = 0;
        // Fills the columns in order and then the top words, as the parser does; the result is
        // what writeHFTDataToIndexFile reports for this frame.
        for (std::int64_t v : values) slot.columns[c++].append(v);
        int t = 0;
        for (std::int64_t v : top) slot.top[t++] = v;
        return BatchWriter::writeHFTDataToIndexFile(id);
    }

    std::vector<int> used_;
};

TEST_F(BatchWriterTest, RecordHoldsTheLatestColumnsThenTheTopWordsLittleEndian) {
    // Period 1 with two frames gives two records, each holding that frame's two column values.
    auto& two = table(10, 2, false, 1, "two.data");
    frame(two, 10, {99, 98});
    frame(two, 10, {5, -1});
    EXPECT_EQ(readFile("two.data"), le({99, 98}) + le({5, -1}));
    EXPECT_EQ(le({5, -1}), std::string("\x05\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 16));

    auto& three = table(11, 3, true, 1, "three.data");
    // With top words the record is the columns followed by the four top words, extremes included.
    frame(three, 11, {1, 2, 3}, {10, -20, INT64_MAX, INT64_MIN});
    EXPECT_EQ(readFile("three.data"), le({1, 2, 3, 10, -20, INT64_MAX, INT64_MIN}));

    auto& topOnly = table(12, 0, true, 1, "top.data");
    // A table of top words only still writes a record.
    EXPECT_TRUE(frame(topOnly, 12, {}, {7, 8, 9, 0x0102030405060708}));
    EXPECT_EQ(readFile("top.data"), le({7, 8, 9, 0x0102030405060708}));
}

TEST_F(BatchWriterTest, EveryTicksthAcceptedFrameWritesARecord) {
    struct Case {
        int ticks;
        std::vector<std::int64_t> written;  // values of the frames that wrote, frame k carries k
    };
    // Period k writes on frames k, 2k and so on, so 3 writes on frames 3, 6 and 9; a period of 0
    // or below writes on none.
    const Case cases[] = {
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {3, {3, 6, 9}},
        {0, {}},
        {-1, {}},
    };
    int id = 20;
    for (const Case& c : cases) {
        const std::string file = "t" + std::to_string(id) + ".data";
        auto& slot = table(id, 1, false, c.ticks, file);
        std::string expected;
        for (std::int64_t k = 1; k <= 10; ++k) {
            const bool due = frame(slot, id, {k});
            const bool listed = std::find(c.written.begin(), c.written.end(), k) != c.written.end();
            EXPECT_EQ(due, listed) << "ticks " << c.ticks << " frame " << k;
            if (listed) expected += le({k});
        }
        EXPECT_EQ(readFile(file), expected) << "ticks " << c.ticks;
        if (c.ticks <= 0) {
            EXPECT_EQ(slot.tickCounter, 10) << "the counter grows while batch writing is off";
        }
        ++id;
    }
}

TEST_F(BatchWriterTest, TableWithoutColumnsOrTopWritesNothingButResetsItsCounter) {
    // Period 2: frame 1 is not due, frame 2 is due and resets the counter, and frame 3 leaves it
    // at 1; the record would be empty, so the file stays empty.
    auto& slot = table(30, 0, false, 2, "empty.data");
    const bool results[] = {frame(slot, 30, {}), frame(slot, 30, {}), frame(slot, 30, {})};
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(slot.tickCounter, 1);
    EXPECT_EQ(readFile("empty.data"), "");
}

TEST_F(BatchWriterTest, WithoutAnAppenderADueFrameOnlyResetsTheCounter) {
    used_.push_back(31);
    auto& slot = HFT::symbolAccessArray[31];
    slot.publishLayout(31, std::vector<std::int64_t>(2, 0), false);
    slot.ticks = 2;
    // The second frame is due, but with no appender it reports false and only resets the counter
    // to 0.
    EXPECT_FALSE(frame(slot, 31, {1, 2}));
    EXPECT_FALSE(frame(slot, 31, {1, 2}));
    EXPECT_EQ(slot.tickCounter, 0);
}

TEST_F(BatchWriterTest, CounterRestsAtTheTopOfItsRangeAndStillReachesAnyPeriod) {
    auto& slot = table(32, 1, false, -1, "top-range.data");
    // While writing is off, the counter stops at INT32_MAX rather than wrapping.
    slot.tickCounter = INT32_MAX - 1;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(frame(slot, 32, {i}));
    EXPECT_EQ(slot.tickCounter, INT32_MAX);

    slot.ticks = 5;  // the counter is past the new period: the next frame writes
    EXPECT_TRUE(frame(slot, 32, {41}));
    // After the reset the period counts again: four frames are not due and the fifth writes.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(frame(slot, 32, {i}));
    EXPECT_TRUE(frame(slot, 32, {42}));

    slot.ticks = -1;
    // One frame with writing off carries the counter to INT32_MAX, which is at least the largest
    // period, so the next frame is due.
    slot.tickCounter = INT32_MAX - 1;
    frame(slot, 32, {0});
    slot.ticks = INT32_MAX;
    EXPECT_TRUE(frame(slot, 32, {43}));
    EXPECT_EQ(readFile("top-range.data"), le({41, 42, 43}));
}

TEST_F(BatchWriterTest, AStoredAppenderIsNeverReplaced) {
    table(33, 1, false, 1, "first.data");
    IoUringQueue* first = BatchWriter::findAppender(33);
    // A second store for the same slot is refused and the first appender kept; slot 34 never had
    // one.
    EXPECT_FALSE(BatchWriter::storeAppender(33, std::make_unique<IoUringQueue>("second.data")));
    EXPECT_EQ(BatchWriter::findAppender(33), first);
    EXPECT_EQ(BatchWriter::findAppender(34), nullptr);
}

// A load hands the slot over with the new table's period, set in the same step as its appender:
// a frame that read the old period just before never records through the new appender.
TEST_F(BatchWriterTest, AHandOverThatSwitchesWritingOffLetsNoEarlierPeriodThrough) {
    constexpr int kId = 50;
    used_.push_back(kId);
    const std::vector<std::int64_t> layout(1, 0);
    std::atomic<bool> present{false}, stop{false};
    std::thread parser([&] {
        // The thread registers its presence and calls betweenFrames after every frame, which a
        // hand-over waits for.
        BatchWriter::ParserPresence presence;
        present = true;
        while (!stop) {
            BatchWriter::writeHFTDataToIndexFile(kId);
            BatchWriter::betweenFrames();
        }
    });
    ASSERT_TRUE(waitFor([&] { return present.load(); }));
    const auto load = [&](const std::string& file, int period) {
        BatchWriter::handOverSlot(kId, layout, false, file, std::make_unique<IoUringQueue>(file),
                                  BatchWriter::StoredAppender::keepSameFile, period);
    };
    std::vector<std::string> silent;
    // Each round hands the slot to on.data with period 1, waits for a record there, then hands it
    // to a fresh off file with period -1; any byte in an off file is a frame that read period 1
    // but wrote through the new appender.
    for (int round = 0; round < 50; ++round) {
        load("on.data", 1);
        ASSERT_TRUE(waitFor([] { return std::filesystem::file_size("on.data") > 0; }));
        silent.push_back("off" + std::to_string(round) + ".data");
        load(silent.back(), -1);
    }
    stop = true;
    parser.join();
    std::vector<std::string> recorded;
    for (const std::string& file : silent)
        if (!readFile(file).empty()) recorded.push_back(file);
    EXPECT_EQ(recorded, std::vector<std::string>{});
}

TEST_F(BatchWriterTest, ConstructionFailuresNameTheirStep) {
    try {
        // A file in a missing folder fails at the open step.
        IoUringQueue q("no-such-dir/x.data");
        FAIL() << "opened a file in a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "open failed");
    }
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    // The reader lets the FIFO be opened for writing, so the failure comes from lseek on the pipe.
    const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    try {
        IoUringQueue q("fifo");
        FAIL() << "a pipe has no end to append after";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lseek failed");
    }
    ::close(reader);
}

TEST_F(BatchWriterTest, AnExistingFileIsAppendedAfterItsEnd) {
    const std::string old(40, 'x');
    writeFile("old.data", old);
    auto& slot = table(40, 2, false, 1, "old.data");
    // The appender starts at the file's size, 40, so that its records follow the old bytes.
    EXPECT_EQ(BatchWriter::findAppender(40)->offset, 40);
    frame(slot, 40, {1, 2});
    EXPECT_EQ(readFile("old.data"), old + le({1, 2}));
}

TEST_F(BatchWriterTest, AFileDeletedWhileOpenIsRecreatedFromOffsetZero) {
    auto& slot = table(41, 1, false, 1, "gone.data");
    frame(slot, 41, {1});
    // After the removal, record 2 starts a new file at offset 0 and record 3 follows it.
    ASSERT_TRUE(std::filesystem::remove("gone.data"));
    frame(slot, 41, {2});
    frame(slot, 41, {3});
    EXPECT_EQ(readFile("gone.data"), le({2, 3}));
}

// A failed completion is seen before the error is raised, and its record's place is taken by
// the next one.
TEST_F(BatchWriterTest, AFailedWriteFailsOnceThenTheAppenderGoesOn) {
    auto& slot = table(42, 1, false, 1, "good.data");
    IoUringQueue& q = *BatchWriter::findAppender(42);
    frame(slot, 42, {1});

    // The appender's descriptor is swapped for /dev/full, where writes fail for lack of space, and
    // the real file's descriptor is kept aside to put back.
    const int full = ::open("/dev/full", O_WRONLY);
    const int good = ::dup(q.fd);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, q.fd), q.fd);
    try {
        frame(slot, 42, {2});
        FAIL() << "a write to a full device succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write failed");
    }
    ASSERT_EQ(::dup2(good, q.fd), q.fd);
    EXPECT_NO_THROW(frame(slot, 42, {3}));
    EXPECT_NO_THROW(frame(slot, 42, {4}));
    // Record 3 lands right after record 1, in the place that failed record 2 would have taken.
    EXPECT_EQ(readFile("good.data"), le({1, 3, 4}));
    ::close(full);
    ::close(good);
}

// Consecutive parts share a write, so it takes more parts than the ring holds writes of them.
TEST_F(BatchWriterTest, BatchWriteQueuesMorePartsThanTheRingHoldsInOrder) {
    IoUringQueue q("batch.data");
    std::vector<std::string> parts;
    std::string expected;
    // 300000 parts of varied length, more than the ring holds as single writes.
    for (int i = 0; i < 300000; ++i) {
        parts.push_back("part " + std::to_string(i) + std::string(i % 13, '.') + ";");
        expected += parts.back();
    }
    q.batchWrite(parts);
    // An empty batch is accepted and adds nothing.
    q.batchWrite({});
    EXPECT_EQ(q.offset, static_cast<std::int64_t>(expected.size()));
    // A record appended afterwards starts at offset, right after the batch.
    q.appendRecord(bytes(le({7})));
    EXPECT_EQ(readFile("batch.data"), expected + le({7}));
}

// A refused submission leaves the write queued over the appender's own record bytes: the
// record still reaches the file now, and the queued write, when it goes through later,
// repeats the same bytes in the same place instead of whatever the next record holds.
TEST_F(BatchWriterTest, ARefusedSubmissionStillWritesAndKeepsItsBytesUntilCollected) {
    IoUringQueue q("refused.data");
    // Only the first submission is refused.
    failSubmits = 1;
    q.appendRecord(bytes(le({1, 2})));
    EXPECT_EQ(readFile("refused.data"), le({1, 2}));
    q.appendRecord(bytes(le({3, 4})));
    q.appendRecord(bytes(le({5, 6})));
    EXPECT_EQ(readFile("refused.data"), le({1, 2, 3, 4, 5, 6}));

    failSubmits = 1;
    // The refused batch throws; 7 and 8 still reach the file, ahead of the next batch's 9.
    EXPECT_THROW(q.batchWrite({le({7}), le({8})}), std::runtime_error);
    q.batchWrite({le({9})});
    EXPECT_EQ(readFile("refused.data"), le({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(BatchWriterTest, AShortWriteIsCompletedWithoutAHole) {
    IoUringQueue q("short.data");
    // The first submission of each call is cut to half, and the appender completes the rest, so no
    // gap appears.
    shortenSubmits = 1;
    q.appendRecord(bytes(le({1, 2, 3})));
    q.appendRecord(bytes(le({4})));
    shortenSubmits = 1;
    q.batchWrite({le({5, 6}), le({7, 8})});
    EXPECT_EQ(readFile("short.data"), le({1, 2, 3, 4, 5, 6, 7, 8}));
}

// The write waits on a full pipe, so the appender really waits for its completion; the first
// wait is interrupted.
TEST_F(BatchWriterTest, AnInterruptedWaitIsRetried) {
    IoUringQueue q("pipe.data");
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
    // A non-blocking writer fills the pipe, and a blocking one replaces the appender's descriptor,
    // so its write cannot finish until the pipe is drained.
    const int filler = ::open("fifo", O_WRONLY | O_NONBLOCK);
    const int blocking = ::open("fifo", O_WRONLY);
    ASSERT_TRUE(reader >= 0 && filler >= 0 && blocking >= 0);
    const std::string chunk(4096, 'f');
    std::size_t filled = 0;
    // Writes until the pipe is full and write fails instead of blocking.
    for (ssize_t r; (r = ::write(filler, chunk.data(), chunk.size())) > 0;) filled += static_cast<std::size_t>(r);
    ASSERT_EQ(::dup2(blocking, q.fd), q.fd);

    std::thread drain([&] {
        // Reading starts only after a delay, while the appender waits, and ends once the filler's
        // bytes and the 8-byte record are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string buf(65536, '\0');
        for (std::size_t got = 0; got < filled + 8;) {
            const ssize_t r = ::read(reader, buf.data(), buf.size());
            if (r > 0) got += static_cast<std::size_t>(r);
        }
    });
    // The first wait returns -EINTR; appendRecord must retry it rather than throw.
    interruptWaits = 1;
    EXPECT_NO_THROW(q.appendRecord(bytes(le({1}))));
    drain.join();
    EXPECT_EQ(interrupted.load(), 1) << "the write never made the appender wait";
    for (int fd : {reader, filler, blocking}) ::close(fd);
}

}  // namespace
