/*
 * Tests NetFeed::forward_signals, the loop that moves StrategySignals from the global
 * HFTStorage::webSocketsPacketParser ring into web_socket_queue, passing only those whose signal
 * flag is set. Each run starts it on a std::jthread. Leaving the block requests a stop and joins
 * before the output ring is read.
 */
#include "tick/signal_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tick/rings.h"

namespace {

// Both rings are globals shared with other tests, so they start empty.
void drain() {
    StrategySignal s;
    while (HFTStorage::webSocketsPacketParser.try_pop(s)) {
    }
    while (web_socket_queue.try_pop(s)) {
    }
}

// Only fired signals pass, in order; once web_socket_queue is full the next fired signal is
// lost and the waiting ones stay.
TEST(SignalForwarder, PassesFiredSignalsInOrderAndDropsThemOnAFullRing) {
    drain();
    {
        std::jthread forwarder(NetFeed::forward_signals);
        // Even i are fired, so slots 0, 2 and 4 should come through; the push spins while the
        // input ring is full.
        for (std::int64_t i = 0; i < 6; ++i)
            while (!HFTStorage::webSocketsPacketParser.try_push(StrategySignal{i % 2 == 0, 3, i})) {
            }
        // Waits up to 10 s for the forwarder to take everything before stopping it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!HFTStorage::webSocketsPacketParser.empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::vector<std::int64_t> slots;
    StrategySignal s;
    while (web_socket_queue.try_pop(s)) {
        EXPECT_TRUE(s.signal);
        EXPECT_EQ(s.symbol, 3);
        slots.push_back(s.strategySlot);
    }
    EXPECT_EQ(slots, (std::vector<std::int64_t>{0, 2, 4}));

    // These 1023 pushes fill web_socket_queue, so the forwarded signal 99 finds no room.
    for (std::int64_t i = 0; i < 1023; ++i) ASSERT_TRUE(web_socket_queue.try_push(StrategySignal{true, 1, i}));
    {
        std::jthread forwarder(NetFeed::forward_signals);
        ASSERT_TRUE(HFTStorage::webSocketsPacketParser.try_push(StrategySignal{true, 2, 99}));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!HFTStorage::webSocketsPacketParser.empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::int64_t waiting = 0;
    while (web_socket_queue.try_pop(s)) {
        EXPECT_EQ(s.strategySlot, waiting) << "the waiting signals stay, in order";
        ++waiting;
    }
    // Slot 99 never appears: it is dropped rather than displacing the older signals.
    EXPECT_EQ(waiting, 1023) << "the signal that found the ring full is lost";
}

}  // namespace
