/*
 * Tests the fixed-size single-producer single-consumer ring and the engine's global queues built
 * on it. It covers capacity and order in one thread, counters that keep growing past the slot
 * count, and an ordered hand-off between two threads under load. It also checks that the shared
 * rings and records start empty, and exercises the guarded push_packet path through which two
 * producers share PacketParseQueue. The stress counts shrink under ThreadSanitizer, whose
 * instrumentation slows each access.
 */
#include "base/spsc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "exchange/trade_packets.h"
#include "tick/rings.h"

namespace {

using Ring = SPSCQueue<std::uint64_t, 1024>;

#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kStressCount = 2'000'000;
#else
constexpr std::uint64_t kStressCount = 20'000'000;
#endif

TEST(SPSCQueue, HoldsOneLessThanItsSlotsInPushOrder) {
    auto ring = std::make_unique<Ring>();
    for (int round = 0; round < 2; ++round) {
        // Values depend on the round, so the second pass shows that old slots were overwritten
        // rather than read again.
        for (std::uint64_t i = 0; i < 1023; ++i) ASSERT_TRUE(ring->try_push(i * 7 + round));
        EXPECT_FALSE(ring->try_push(99)) << "1,023 elements fill a ring of 1,024 slots";
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < 1023; ++i) {
            ASSERT_TRUE(ring->try_pop(v));
            ASSERT_EQ(v, i * 7 + round);
        }
        // After draining exactly what went in, both a failed pop and empty() must agree that
        // nothing is left.
        EXPECT_FALSE(ring->try_pop(v));
        EXPECT_TRUE(ring->empty());
    }
}

TEST(SPSCQueue, CountersGrowPastTheCapacityWithoutWrapping) {
    auto ring = std::make_unique<Ring>();
    std::uint64_t v = 0;
    // Alternating push and pop 5000 times carries the counters nearly five times around the 1024
    // slots.
    for (std::uint64_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(ring->try_push(i));
        ASSERT_TRUE(ring->try_pop(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_EQ(ring->pushed(), 5000u);
    EXPECT_EQ(ring->popped(), 5000u);
    EXPECT_TRUE(ring->empty());
    // Even with the counters far past the slot count, the ring still takes exactly 1023 elements
    // before refusing.
    for (std::uint64_t i = 0; i < 1023; ++i) ASSERT_TRUE(ring->try_push(i));
    EXPECT_FALSE(ring->try_push(0));
}

TEST(SPSCQueue, TwoThreadsPassEverySequenceNumberInOrder) {
    auto ring = std::make_unique<Ring>();
    std::thread producer([&] {
        // The producer spins on a full ring instead of giving up, so every number is eventually
        // pushed.
        for (std::uint64_t i = 0; i < kStressCount;)
            if (ring->try_push(i)) ++i;
    });
    std::uint64_t expected = 0, v = 0, wrong = 0;
    while (expected < kStressCount) {
        if (!ring->try_pop(v)) continue;
        if (v != expected) ++wrong;
        // Resynchronising from the value just seen counts a skip or a repeat once, instead of
        // flagging every value after it.
        expected = v + 1;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(ring->empty());
}

TEST(SPSCQueue, RingsStartEmptyWithQuietRecords) {
    // These are the engine's global rings and records, checked here before the producer test below
    // uses PacketParseQueue and dropped.
    EXPECT_TRUE(HFTStorage::PacketParseQueue.empty());
    EXPECT_TRUE(HFTStorage::webSocketsPacketParser.empty());
    EXPECT_TRUE(web_socket_queue.empty());
    EXPECT_TRUE(tradePackets::tradePacketsQueue.empty());
    EXPECT_EQ(HFTStorage::dropped.load(), 0);
    EXPECT_FALSE(StrategySignal{}.signal);
    tradePackets::webSocketDataPacket p;
    EXPECT_TRUE(p.symbol.empty() && p.payload.empty());
    for (char c : p.bookSymbol) EXPECT_EQ(c, 0);
}

// Two producers share PacketParseQueue: every frame they were told was queued arrives once,
// in each producer's order, and every refused frame is counted in dropped.
TEST(SPSCQueue, TwoGuardedProducersDeliverEachFrameOnceAndCountEachDrop) {
    // kStressCount / 20 gives 1,000,000 frames per producer, or 100,000 under ThreadSanitizer.
    constexpr std::int64_t perProducer = kStressCount / 20;
    HFTStorage::Packet drain;
    // Leftover frames are drained and dropped is read as a baseline, so only this test's frames
    // and drops are counted.
    while (HFTStorage::PacketParseQueue.try_pop(drain)) {
    }
    const std::int64_t droppedBefore = HFTStorage::dropped.load();

    // Each producer writes only its own entry of accepted; the consumer reads these after the
    // joins.
    std::int64_t accepted[2] = {0, 0};
    std::atomic<int> running{2};
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([p, &accepted, &running] {
            HFTStorage::Packet packet{};
            // words[0] names the producer and words[1] carries its running number, which the
            // consumer checks.
            packet.words[0] = p;
            packet.length = 16;
            for (std::int64_t i = 0; i < perProducer; ++i) {
                packet.words[1] = i;
                // push_packet reports whether the frame was queued; a refusal is expected to show
                // up in dropped instead.
                if (HFTStorage::push_packet(packet)) ++accepted[p];
            }
            // This is decremented only after the last push, so once running reads 0 every frame
            // this producer queued is already in the ring.
            running.fetch_sub(1);
        });

    std::int64_t received[2] = {0, 0}, last[2] = {-1, -1}, outOfOrder = 0, foreign = 0;
    auto take = [&] {
        HFTStorage::Packet packet;
        if (!HFTStorage::PacketParseQueue.try_pop(packet)) return false;
        const auto p = packet.words[0];
        if (p != 0 && p != 1) return ++foreign, true;  // a slot no producer filled
        // Drops leave gaps in the numbers, so the only rule is that each producer's numbers
        // strictly rise.
        if (packet.words[1] <= last[p]) ++outOfOrder;
        last[p] = packet.words[1];
        ++received[p];
        return true;
    };
    // Pausing now and then lets the ring fill, so that frames are dropped too.
    for (std::int64_t n = 0; running.load() > 0; ++n) {
        if (n % 4096 == 0) std::this_thread::yield();
        take();
    }
    for (auto& t : producers) t.join();
    // After the producers stop the ring holds at most 1023 frames, so 1024 pops empty it; the
    // bound only stops an endless loop.
    for (int left = 1024; left > 0 && take(); --left) {
    }

    EXPECT_TRUE(HFTStorage::PacketParseQueue.empty());
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(received[0], accepted[0]);
    EXPECT_EQ(received[1], accepted[1]);
    // Every attempt is either accepted or dropped. With 1,000,000 attempts each, 2,000,000 minus
    // both accepted counts must equal the rise in dropped.
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, 2 * perProducer - accepted[0] - accepted[1]);
}

}  // namespace
