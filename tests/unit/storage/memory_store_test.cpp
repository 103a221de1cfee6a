#include "storage/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded. A healthy run ends each wait within about a second.
constexpr auto patience = 60s;

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Looks at the store without reading through memoryGet, which would remove an expired entry.
bool stored(const std::string& key) {
    std::shared_lock lock(memoryMutex);
    return memoryStore.contains(key);
}

std::size_t pendingNodes() {
    std::lock_guard lock(expiryMutex);
    return expiryHeap.size();
}

class MemoryStore : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        CommandRunner::stopMemoryScheduler();
        std::lock_guard heapLock(expiryMutex);
        std::unique_lock storeLock(memoryMutex);
        memoryStore.clear();
        expiryHeap = {};
    }
};

TEST_F(MemoryStore, TimeToLiveWithoutThePass) {
    struct Case {
        const char* why;
        int ttl;
        bool found;
        bool keptAfterRead;
        std::size_t nodes;
    };
    const std::vector<Case> cases = {
        {"0 is stored already expired; the read removes it", 0, false, false, 1},
        {"negative never expires and pushes no node", -1, true, true, 0},
        {"a long one is live at once", 100, true, true, 1},
    };
    for (const Case& c : cases) {
        reset();
        CommandRunner::memorySet("k", "v", c.ttl);
        EXPECT_EQ(pendingNodes(), c.nodes) << c.why;
        std::string value = "untouched";
        EXPECT_EQ(CommandRunner::memoryGet("k", value), c.found) << c.why;
        EXPECT_EQ(value, c.found ? "v" : "untouched") << c.why;
        EXPECT_EQ(stored("k"), c.keptAfterRead) << c.why;
    }

    std::string value = "untouched";
    EXPECT_FALSE(CommandRunner::memoryGet("never set", value));
    EXPECT_EQ(value, "untouched");
}

TEST_F(MemoryStore, SetAgainOverwritesValueAndExpiry) {
    CommandRunner::memorySet("k", "old", 0);
    CommandRunner::memorySet("k", "new", -1);
    std::string value;
    ASSERT_TRUE(CommandRunner::memoryGet("k", value));
    EXPECT_EQ(value, "new");
    // Any bytes are a key or a value.
    const std::string odd("a\0b\xff", 4);
    CommandRunner::memorySet(odd, odd, -1);
    ASSERT_TRUE(CommandRunner::memoryGet(odd, value));
    EXPECT_EQ(value, odd);
}

TEST_F(MemoryStore, ThePassRemovesDueEntriesOnly) {
    CommandRunner::memorySet("due", "v", 1);
    CommandRunner::memorySet("later", "v", 3600);
    CommandRunner::memorySet("forever", "v", -1);
    CommandRunner::startMemoryScheduler();
    EXPECT_TRUE(eventually([] { return !stored("due"); }));
    EXPECT_TRUE(stored("later"));
    EXPECT_TRUE(stored("forever"));
    EXPECT_EQ(pendingNodes(), 1u);
}

TEST_F(MemoryStore, AnOldNodeLeavesAKeySetAgainInPlace) {
    // Permanent after the set without a time-to-live; alive until its later expiry after the
    // second set with one.
    CommandRunner::memorySet("permanent", "v1", 1);
    CommandRunner::memorySet("permanent", "v2", -1);
    CommandRunner::memorySet("extended", "v1", 1);
    CommandRunner::memorySet("extended", "v2", 3600);
    CommandRunner::startMemoryScheduler();
    // Both 1-second nodes popped: only the 3600-second one is left.
    ASSERT_TRUE(eventually([] { return pendingNodes() == 1; }));
    std::string value;
    EXPECT_TRUE(CommandRunner::memoryGet("permanent", value));
    EXPECT_EQ(value, "v2");
    EXPECT_TRUE(CommandRunner::memoryGet("extended", value));
    EXPECT_EQ(value, "v2");
}

TEST_F(MemoryStore, AShorterTimeToLiveWakesThePass) {
    CommandRunner::memorySet("long", "v", 3600);
    CommandRunner::startMemoryScheduler();
    // Give the pass time to settle into its hour-long wait; the check below does not rely on it.
    std::this_thread::sleep_for(100ms);
    CommandRunner::memorySet("short", "v", 1);
    // Without the wake-up the pass would sleep for the hour.
    EXPECT_TRUE(eventually([] { return !stored("short"); }));
    EXPECT_TRUE(stored("long"));
}

TEST_F(MemoryStore, StartAndStopManyTimes) {
    CommandRunner::stopMemoryScheduler();  // stop without a pass does nothing
    for (int round = 0; round < 200; ++round) {
        CommandRunner::startMemoryScheduler();
        CommandRunner::startMemoryScheduler();  // no second pass
        if (round % 2 == 1) CommandRunner::memorySet("k" + std::to_string(round), "v", 3600);
        // A stop right after the start, before the pass first waits, must still end it.
        CommandRunner::stopMemoryScheduler();
        EXPECT_FALSE(memorySchedulerRunning);
        CommandRunner::stopMemoryScheduler();
    }
    // Still works after all that.
    CommandRunner::memorySet("due", "v", 1);
    CommandRunner::startMemoryScheduler();
    EXPECT_TRUE(eventually([] { return !stored("due"); }));
}

TEST_F(MemoryStore, ReadsAndSetsBesideThePass) {
    CommandRunner::startMemoryScheduler();
    std::atomic<bool> wrongValue = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t, &wrongValue] {
            for (int i = 0; i < 500; ++i) {
                const std::string key = "k" + std::to_string(i % 20);
                const std::string mine = std::to_string(t);
                CommandRunner::memorySet(key, mine, i % 3 - 1);  // -1, 0 and 1 seconds
                std::string value;
                if (CommandRunner::memoryGet(key, value) && value.size() != 1) wrongValue = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrongValue);
    CommandRunner::stopMemoryScheduler();
}

}  // namespace
