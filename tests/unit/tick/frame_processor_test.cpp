#include "tick/frame_processor.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/slots.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tick/rings.h"

namespace {

// What the stub entries did, in call order.
std::vector<std::string> calls;

// A stand-in for a pool object, set into a slot the way the attach executors do it.
struct Stub {
    std::string name;
    bool fires = false;
    std::int64_t throwOn = INT64_MIN;  // an indicator that throws when its column's latest value is this
    const ColumnRing* ring = nullptr;
};

void stubRun(void* object) {
    auto* stub = static_cast<Stub*>(object);
    calls.push_back("run " + stub->name);
    if (stub->ring != nullptr && stub->ring->latest() == stub->throwOn) throw std::runtime_error("write failed");
}
std::int64_t stubValue(void*) { return 0; }
bool stubFires(void* object) {
    auto* stub = static_cast<Stub*>(object);
    calls.push_back("result " + stub->name);
    return stub->fires;
}

void attachIndicator(HFT::TableColumn& slot, Stub& stub) {
    const std::int64_t k = slot.indicatorCount.load();
    slot.indicators[k] = {1, &stub, stubRun, stubValue};
    slot.indicatorCount.store(k + 1, std::memory_order_release);
}

void attachStrategy(HFT::TableColumn& slot, Stub& stub) {
    const std::int64_t k = slot.strategyCount.load();
    slot.strategies[k] = {1, &stub, stubRun, stubFires};
    slot.strategyCount.store(k + 1, std::memory_order_release);
}

// A frame as it travels: big-endian words.
HFTStorage::Packet frame(std::initializer_list<std::uint64_t> words) {
    HFTStorage::Packet packet{};
    int i = 0;
    for (std::uint64_t w : words) packet.words[i++] = static_cast<std::int64_t>(htobe64(w));
    packet.length = 8 * i;
    return packet;
}

std::vector<StrategySignal> takeSignals() {
    std::vector<StrategySignal> out;
    StrategySignal s;
    while (HFTStorage::webSocketsPacketParser.try_pop(s)) out.push_back(s);
    return out;
}

class FrameProcessorTest : public TempDirTest {
protected:
    void TearDown() override {
        for (int id : used_) resetSlot(id);
        takeSignals();
        calls.clear();
        TempDirTest::TearDown();
    }

    HFT::TableColumn& table(int id, int columns, bool withTop) {
        resetSlot(id);
        used_.push_back(id);
        auto& slot = HFT::symbolAccessArray[id];
        slot.publishLayout(id, std::vector<std::int64_t>(columns, 0), withTop);
        return slot;
    }

    std::vector<int> used_;
};

constexpr std::uint64_t minus(std::int64_t v) { return static_cast<std::uint64_t>(v); }

TEST_F(FrameProcessorTest, AFrameIsAppliedOnlyWhenItsIdSlotAndLengthFitTheTable) {
    struct Case {
        const char* why;
        int columns;
        bool top;
        HFTStorage::Packet packet;
        bool applied;
    };
    HFTStorage::Packet stale = frame({7});
    stale.length = 0;
    const Case cases[] = {
        {"2 columns, 24 bytes", 2, false, frame({7, 100, minus(-2)}), true},
        {"TOP table wants 56 bytes", 2, true, frame({7, 100, minus(-2)}), false},
        {"TOP table, 56 bytes", 2, true, frame({7, 100, minus(-2), 1, 2, minus(-3), 4}), true},
        {"one word too many", 2, false, frame({7, 100, minus(-2), 5}), false},
        {"id 100", 2, false, frame({100, 1, 2}), false},
        {"id all ones, read unsigned", 2, false, frame({~0ULL, 1, 2}), false},
        {"slot without a table", 2, false, frame({8, 1, 2}), false},
        {"0 columns, 8 bytes", 0, false, frame({7}), true},
        {"empty frame over a stale id", 0, false, stale, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto& slot = table(7, c.columns, c.top);
        Stub sma{"sma"}, basic{"basic", true};
        attachIndicator(slot, sma);
        attachStrategy(slot, basic);
        slot.tickCounter = 0;
        calls.clear();
        const std::int64_t before = NetFeed::count.load();

        NetFeed::process_packet(c.packet, static_cast<long>(c.packet.length));

        EXPECT_EQ(NetFeed::count.load(), before + 1) << "every record counts";
        const std::vector<StrategySignal> signals = takeSignals();
        if (c.applied) {
            EXPECT_EQ(calls, (std::vector<std::string>{"run sma", "result basic"}));
            ASSERT_EQ(signals.size(), 1u);
            EXPECT_TRUE(signals[0].signal);
            EXPECT_EQ(signals[0].symbol, 7);
            EXPECT_EQ(signals[0].strategySlot, 0);
            EXPECT_EQ(slot.tickCounter, 1) << "an accepted frame counts towards the batch";
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(signals.empty());
            EXPECT_EQ(slot.tickCounter, 0);
            for (const ColumnRing& ring : slot.columns) EXPECT_EQ(ring.head, 0);
        }
        if (c.applied && c.columns == 2) {
            EXPECT_EQ(slot.columns[0].latest(), 100);
            EXPECT_EQ(slot.columns[1].latest(), -2);
            EXPECT_EQ(slot.columns[2].head, 0) << "only the table's columns receive values";
        }
        if (c.top) {
            const std::int64_t expected[] = {c.applied ? 1 : -1, c.applied ? 2 : -1, c.applied ? -3 : -1,
                                             c.applied ? 4 : -1};
            for (int t = 0; t < 4; ++t) EXPECT_EQ(slot.top[t].load(), expected[t]);
        }
    }
}

TEST_F(FrameProcessorTest, EveryStrategySignalsInSlotOrderAfterAllIndicatorsFiredOrNot) {
    auto& slot = table(3, 1, false);
    Stub first{"i0"}, second{"i1"};
    Stub s0{"s0", true}, s1{"s1", false}, s2{"s2", true};
    attachIndicator(slot, first);
    attachIndicator(slot, second);
    attachStrategy(slot, s0);
    attachStrategy(slot, s1);
    attachStrategy(slot, s2);

    NetFeed::process_packet(frame({3, 42}), 16);

    EXPECT_EQ(calls, (std::vector<std::string>{"run i0", "run i1", "result s0", "result s1", "result s2"}))
        << "strategy entries' run is never called";
    const std::vector<StrategySignal> signals = takeSignals();
    ASSERT_EQ(signals.size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(signals[i].strategySlot, i);
        EXPECT_EQ(signals[i].symbol, 3);
    }
    EXPECT_TRUE(signals[0].signal);
    EXPECT_FALSE(signals[1].signal);
    EXPECT_TRUE(signals[2].signal);
}

// ENABLE BATCH WRITING leaves the counter alone: a table whose counter already passed the new
// period writes at its next frame, then every period frames.
TEST_F(FrameProcessorTest, ACounterPastANewPeriodWritesAtTheNextFrame) {
    auto& slot = table(4, 1, false);
    ASSERT_TRUE(BatchWriter::storeAppender(4, std::make_unique<IoUringQueue>("t.data")));
    slot.tickCounter = 9;
    slot.ticks = 3;
    for (std::uint64_t v = 1; v <= 4; ++v) NetFeed::process_packet(frame({4, v}), 16);
    const std::string file = readFile("t.data");
    ASSERT_EQ(file.size(), 16u) << "frames 1 and 4 write";
    EXPECT_EQ(file[0], 1);
    EXPECT_EQ(file[8], 4);
}

// Exit must not wait on a forwarder that has stopped, nor lose the record of a frame whose
// values were already applied.
TEST_F(FrameProcessorTest, AFullSignalRingWaitsButGivesUpAtStopAndTheRecordIsStillWritten) {
    auto& slot = table(5, 1, false);
    ASSERT_TRUE(BatchWriter::storeAppender(5, std::make_unique<IoUringQueue>("t.data")));
    slot.ticks = 1;
    Stub s0{"s0", true}, s1{"s1", true};
    attachStrategy(slot, s0);
    attachStrategy(slot, s1);
    while (HFTStorage::webSocketsPacketParser.try_push(StrategySignal{})) {
    }
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { NetFeed::process_packet(frame({5, 9}), 16, stop.get_token()); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits for room";
    stop.request_stop();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(calls, (std::vector<std::string>{"result s0"})) << "the signals after the given-up one are lost";
    EXPECT_EQ(readFile("t.data"), std::string("\x09\0\0\0\0\0\0\0", 8)) << "the applied frame's record";
}

// The parser thread: frames in order from the ring; a frame that throws prints one line and
// the next frame is applied.
TEST_F(FrameProcessorTest, AThrowingFramePrintsOneLineAndTheParserGoesOn) {
    auto& slot = table(6, 1, false);
    Stub failing{"failing"};
    failing.ring = &slot.columns[0];
    failing.throwOn = 13;
    attachIndicator(slot, failing);

    HFTStorage::Packet stale;
    while (HFTStorage::PacketParseQueue.try_pop(stale)) {
    }
    testing::internal::CaptureStderr();
    const std::int64_t before = NetFeed::count.load();
    {
        std::jthread parser(NetFeed::parse_packets);
        for (std::uint64_t v : {12, 13, 14}) ASSERT_TRUE(HFTStorage::push_packet(frame({6, v})));
        EXPECT_TRUE(waitFor([&] { return NetFeed::count.load() == before + 3; }));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "packet parser: frame not finished: write failed\n");
    EXPECT_EQ(slot.columns[0].latest(), 14);
    EXPECT_EQ(calls.size(), 3u);
}

// Appenders taken out of the map while frames flow are closed, never under the parser's write:
// each retirement returns once the parser is past the frame that may have held the appender, and
// no record reaches the file after that. (Under AddressSanitizer a close under a write is a
// use after free.)
TEST_F(FrameProcessorTest, AppendersRetiredWhileFramesFlowAreClosedAndWriteNoMore) {
    auto& slot = table(8, 1, false);
    slot.ticks = 1;
    HFTStorage::Packet stale;
    while (HFTStorage::PacketParseQueue.try_pop(stale)) {
    }
    const std::size_t rings = ioUringDescriptors();
    std::jthread parser(NetFeed::parse_packets);
    std::jthread feeder([](std::stop_token stop) {
        for (std::uint64_t v = 1; !stop.stop_requested(); ++v) {
            if (!HFTStorage::push_packet(frame({8, v}))) std::this_thread::yield();
        }
    });
    const std::string folder = std::filesystem::current_path().string();
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(BatchWriter::storeAppender(8, std::make_unique<IoUringQueue>("t.data")));
        const std::int64_t seen = NetFeed::count.load();
        ASSERT_TRUE(waitFor([&] { return NetFeed::count.load() > seen + 2; }));
        if (round % 2 == 0)
            BatchWriter::retireAppender(8);
        else
            BatchWriter::retireAppendersOf(folder);  // the folder's files, as DROP DATABASE
        EXPECT_EQ(BatchWriter::findAppender(8), nullptr);
    }
    EXPECT_EQ(ioUringDescriptors(), rings) << "every retired appender is closed";
    const std::size_t written = readFile("t.data").size();
    EXPECT_GT(written, 0u);
    const std::int64_t seen = NetFeed::count.load();
    ASSERT_TRUE(waitFor([&] { return NetFeed::count.load() > seen + 100; }));
    EXPECT_EQ(readFile("t.data").size(), written) << "nothing written after the retirement";
}

// Without a running parser nothing can hold an appender: a retirement closes it at once.
TEST_F(FrameProcessorTest, WithoutAParserARetiredAppenderClosesAtOnce) {
    table(9, 1, false);
    const std::size_t rings = ioUringDescriptors();
    ASSERT_TRUE(BatchWriter::storeAppender(9, std::make_unique<IoUringQueue>("t.data")));
    ASSERT_TRUE(BatchWriter::storeAppender(10, std::make_unique<IoUringQueue>("u.data")));
    EXPECT_EQ(ioUringDescriptors(), rings + 2);
    BatchWriter::retireAppendersOf("./t.data");
    EXPECT_EQ(BatchWriter::findAppender(9), nullptr);
    EXPECT_NE(BatchWriter::findAppender(10), nullptr) << "another file's appender stays";
    BatchWriter::retireAppender(10);
    EXPECT_EQ(ioUringDescriptors(), rings);
}

}  // namespace

namespace {

// Word c of frame k of a table tagged tag: the tag, the frame's number and the word's place, so
// that a record shows which frame and which table each of its words came from.
constexpr std::uint64_t tagged(std::uint64_t tag, std::uint64_t k, std::uint64_t c) { return tag << 40 | k << 8 | c; }

// Every record of file is one whole frame of the table tagged tag: columns words 0.., then,
// with top, the top words 0x10.. (each record holds the words of one frame).
void expectOwnRecords(const std::string& file, std::uint64_t tag, int columns, bool top) {
    const std::string bytes = readFile(file);
    const std::size_t words = static_cast<std::size_t>(columns) + (top ? 4U : 0U);
    ASSERT_EQ(bytes.size() % (8 * words), 0u) << file << " holds a record of another size";
    EXPECT_GT(bytes.size(), 0u) << file;
    for (std::size_t at = 0; at < bytes.size(); at += 8 * words) {
        std::uint64_t first = 0;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t v = 0;
            for (int b = 0; b < 8; ++b) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + 8 * w + b])} << (8 * b);
            if (w == 0) first = v;
            const std::uint64_t place = w < static_cast<std::size_t>(columns) ? w : 0x10 + (w - columns);
            ASSERT_EQ(v, tagged(tag, (first >> 8) & 0xFFFFFFFF, place))
                << file << ": word " << w << " of the record at " << at << " is not of its frame";
        }
    }
}

}  // namespace

// Two tables take turns on one slot while frames of both layouts flow: by a load (with the
// appender it opened, the stored one of the same file kept) or by a create (no appender) that
// an enable follows. Every record in each file is one frame of its own table.
TEST_F(FrameProcessorTest, ASlotHandedOverWhileFramesFlowKeepsEachTablesRecordsInItsFile) {
    constexpr int kId = 12;
    auto& slot = table(kId, 0, false);
    slot.ticks = 1;
    // An attached indicator holds each frame a while between its acceptance and its record,
    // where a hand-over may meet it.
    const auto slow = [](void*) { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
    slot.indicators[0] = {1, nullptr, slow, stubValue};
    slot.indicatorCount.store(1, std::memory_order_release);
    HFTStorage::Packet stale;
    while (HFTStorage::PacketParseQueue.try_pop(stale)) {
    }
    std::jthread parser(NetFeed::parse_packets);
    std::jthread feeder([](std::stop_token stop) {
        for (std::uint64_t k = 1; !stop.stop_requested(); ++k) {
            const auto x = frame({kId, tagged(5, k, 0), tagged(5, k, 1), tagged(5, k, 2), tagged(5, k, 3), tagged(5, k, 4)});
            const auto z = frame({kId, tagged(2, k, 0), tagged(2, k, 1), tagged(2, k, 0x10), tagged(2, k, 0x11),
                                  tagged(2, k, 0x12), tagged(2, k, 0x13)});
            while (!HFTStorage::push_packet(x) && !stop.stop_requested()) std::this_thread::yield();
            while (!HFTStorage::push_packet(z) && !stop.stop_requested()) std::this_thread::yield();
        }
    });
    const std::vector<std::int64_t> five(5, 0);
    const std::vector<std::int64_t> two(2, 0);
    for (int round = 0; round < 600; ++round) {
        const bool x = round % 2 == 0;
        const std::string file = x ? "x.data" : "z.data";
        const std::vector<std::int64_t>& layout = x ? five : two;
        if (round % 4 < 2) {
            BatchWriter::handOverSlot(kId, layout, !x, file, std::make_unique<IoUringQueue>(file),
                                      BatchWriter::StoredAppender::keepSameFile);
        } else {
            BatchWriter::handOverSlot(kId, layout, !x, file, nullptr, BatchWriter::StoredAppender::retire);
            ASSERT_TRUE(BatchWriter::storeAppender(kId, std::make_unique<IoUringQueue>(file)));
        }
        const std::int64_t seen = NetFeed::count.load();
        ASSERT_TRUE(waitFor([&] { return NetFeed::count.load() > seen + 4; }));
    }
    feeder.request_stop();
    feeder.join();
    parser.request_stop();
    parser.join();
    expectOwnRecords("x.data", 5, 5, false);
    expectOwnRecords("z.data", 2, 2, true);
}
