#include "storage/memory_store.h"

#include <chrono>
#include <thread>

#include "base/load_order.h"

std::unordered_map<std::string, MemoryEntry> memoryStore QUORCORE_LOAD_A(6);
std::priority_queue<ExpiryNode, std::vector<ExpiryNode>, ExpiryNodeLater> expiryHeap QUORCORE_LOAD_A(10);
std::condition_variable expiryCV QUORCORE_LOAD_A(11);
constinit std::mutex expiryMutex;  // row A16: constant, no code at load
std::shared_mutex memoryMutex QUORCORE_LOAD_A(16);
constinit std::atomic<bool> memorySchedulerRunning{true};  // row A17: constant, no code at load

namespace {

// The pass's thread. Built after the store's objects and destroyed before them, so even an
// exit that skipped shutdownEngine finds the pass stopped before the store goes.
struct SchedulerThread {
    std::mutex control;  // serialises start and stop
    std::thread thread;
    ~SchedulerThread() { CommandRunner::stopMemoryScheduler(); }
};
SchedulerThread scheduler QUORCORE_LOAD_A(17);

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point steadyPoint(std::int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// Removes key's entry when it still carries expiry; a key set again since keeps its entry.
void eraseIfExpiryIs(const std::string& key, std::int64_t expiry) {
    std::unique_lock lock(memoryMutex);
    const auto it = memoryStore.find(key);
    if (it != memoryStore.end() && it->second.expiry == expiry) memoryStore.erase(it);
}

}  // namespace

namespace CommandRunner {

void memorySet(const std::string& key, const std::string& value, int ttlSeconds) {
    const std::int64_t expiry =
        ttlSeconds < 0 ? MemoryEntry::neverExpires : steadyNow() + std::int64_t{ttlSeconds} * 1'000'000'000;
    {
        std::unique_lock lock(memoryMutex);
        MemoryEntry& entry = memoryStore[key];
        entry.value = value;
        entry.expiry = expiry;
    }
    if (ttlSeconds < 0) return;
    {
        std::lock_guard lock(expiryMutex);
        expiryHeap.push(ExpiryNode{expiry, key});
    }
    expiryCV.notify_one();
}

bool memoryGet(const std::string& key, std::string& value) {
    std::int64_t expiry = 0;
    {
        std::shared_lock lock(memoryMutex);
        const auto it = memoryStore.find(key);
        if (it == memoryStore.end()) return false;
        if (steadyNow() < it->second.expiry) {
            value = it->second.value;
            return true;
        }
        expiry = it->second.expiry;
    }
    eraseIfExpiryIs(key, expiry);
    return false;
}

void memoryScheduler() {
    for (;;) {
        std::unique_lock lock(expiryMutex);
        if (!memorySchedulerRunning) return;
        if (expiryHeap.empty()) {
            expiryCV.wait(lock, [] { return !memorySchedulerRunning || !expiryHeap.empty(); });
            continue;
        }
        // Only this pass pops, so the top changes while waiting only to an earlier node.
        const std::int64_t waitingFor = expiryHeap.top().expiry;
        expiryCV.wait_until(lock, steadyPoint(waitingFor),
                            [&] { return !memorySchedulerRunning || expiryHeap.top().expiry < waitingFor; });
        if (!memorySchedulerRunning) return;
        const std::int64_t now = steadyNow();
        while (!expiryHeap.empty() && now >= expiryHeap.top().expiry) {
            const ExpiryNode node = expiryHeap.top();
            expiryHeap.pop();
            eraseIfExpiryIs(node.key, node.expiry);
        }
    }
}

void startMemoryScheduler() {
    std::lock_guard control(scheduler.control);
    if (scheduler.thread.joinable()) return;
    {
        std::lock_guard lock(expiryMutex);
        memorySchedulerRunning = true;
    }
    scheduler.thread = std::thread([] {
        try {
            memoryScheduler();
        } catch (...) {
            // Reads still refuse expired entries; only the background removal stops.
        }
    });
}

void stopMemoryScheduler() {
    std::lock_guard control(scheduler.control);
    if (!scheduler.thread.joinable()) return;
    {
        // Under the pass's mutex: the pass is either before its check of the flag or waiting.
        std::lock_guard lock(expiryMutex);
        memorySchedulerRunning = false;
    }
    expiryCV.notify_all();
    scheduler.thread.join();
}

}  // namespace CommandRunner
