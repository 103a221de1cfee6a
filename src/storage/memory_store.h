#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The process-wide key-value store of the MEMORY statements. It belongs to the process, not to
// a database, and is never written to disk. An entry whose time-to-live has passed is never
// returned: a read that meets it removes it, and the expiry pass removes due entries.

// A point of the steady clock in nanoseconds; neverExpires means no time-to-live.
struct MemoryEntry {
    static constexpr std::int64_t neverExpires = std::numeric_limits<std::int64_t>::max();
    std::string value;
    std::int64_t expiry = neverExpires;
};

// A pending expiry: the entry's expiry when it was set, and its key. A key set again leaves
// its earlier nodes behind; they no longer match the entry and remove nothing.
struct ExpiryNode {
    std::int64_t expiry;
    std::string key;
};

struct ExpiryNodeLater {
    bool operator()(const ExpiryNode& a, const ExpiryNode& b) const { return a.expiry > b.expiry; }
};

// Lock order: expiryMutex before memoryMutex; only the expiry pass holds both.
extern std::unordered_map<std::string, MemoryEntry> memoryStore;  // guarded by memoryMutex
extern std::priority_queue<ExpiryNode, std::vector<ExpiryNode>, ExpiryNodeLater> expiryHeap;  // earliest on top; guarded by expiryMutex
extern std::condition_variable expiryCV;  // wakes the expiry pass; waited on with expiryMutex
extern std::mutex expiryMutex;
extern std::shared_mutex memoryMutex;  // shared for reads, exclusive for every change
// The pass runs while this is true; changed only under expiryMutex so that a stop is never lost.
extern std::atomic<bool> memorySchedulerRunning;

namespace CommandRunner {

// Stores value under key, overwriting an entry and its expiry. ttlSeconds < 0: never expires;
// 0: stored already expired. Each set with a time-to-live pushes one node and wakes the pass.
void memorySet(const std::string& key, const std::string& value, int ttlSeconds);

// True and value written when key is present and unexpired; false otherwise, value untouched.
// An expired entry met here is removed.
bool memoryGet(const std::string& key, std::string& value);

// The body of the expiry pass: sleeps until the earliest pending expiry or a wake-up, then
// removes the entries that are due. Returns once the running flag is cleared.
void memoryScheduler();

// Starts the pass on a thread of its own; does nothing while one is running.
void startMemoryScheduler();

// Stops the pass and joins its thread; does nothing when none runs. The pass may be started
// again afterwards. Must run before the store's globals are destroyed (shutdownEngine does).
void stopMemoryScheduler();

}  // namespace CommandRunner
