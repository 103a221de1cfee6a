#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

// A fixed ring between one producer thread and one consumer thread, storage inside the
// object. The counters only grow (they count pushes and pops ever made) and a slot is
// addressed by masking, so a ring of N slots holds at most N - 1 elements. Neither side
// blocks: a full or empty ring is the caller's business (each ring instance has its policy).
//
// A ring with several producers must push only through try_push_guarded with the one lock
// that all of them share; the consumer never locks.
template <typename T, std::size_t N>
class SPSCQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

public:
    SPSCQueue() = default;
    SPSCQueue(const SPSCQueue&) = delete;
    SPSCQueue& operator=(const SPSCQueue&) = delete;

    static constexpr std::size_t capacity = N;

    // Producer side. False when the ring is full; nothing is written then.
    bool try_push(const T& x) {
        const std::uint64_t h = head.load(std::memory_order_relaxed);  // own counter
        const std::uint64_t t = tail.load(std::memory_order_acquire);
        if (h - t == N - 1) return false;
        buffer[h & (N - 1)] = x;
        // The consumer must see the whole element before it sees the new count.
        head.store(h + 1, std::memory_order_release);
        return true;
    }

    // Consumer side. False when the ring is empty. The element is moved out before the slot
    // is handed back, so the caller works on its own copy.
    bool try_pop(T& out) {
        // The producer's counter is read before the own one: the same values either way, but
        // measurably faster while the producer keeps writing head's line.
        const std::uint64_t h = head.load(std::memory_order_acquire);
        const std::uint64_t t = tail.load(std::memory_order_relaxed);  // own counter
        if (h == t) return false;
        out = std::move(buffer[t & (N - 1)]);
        tail.store(t + 1, std::memory_order_release);
        return true;
    }

    // The same two steps for an element whose used part may be far smaller than T:
    // copy(destination, source) copies that part (a tick frame's bytes, not the whole record).
    template <typename Copy>
    bool try_push(const T& x, Copy&& copy) {
        const std::uint64_t h = head.load(std::memory_order_relaxed);
        const std::uint64_t t = tail.load(std::memory_order_acquire);
        if (h - t == N - 1) return false;
        copy(buffer[h & (N - 1)], x);
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    template <typename Copy>
    bool try_pop(T& out, Copy&& copy) {
        const std::uint64_t h = head.load(std::memory_order_acquire);
        const std::uint64_t t = tail.load(std::memory_order_relaxed);
        if (h == t) return false;
        copy(out, buffer[t & (N - 1)]);
        tail.store(t + 1, std::memory_order_release);
        return true;
    }

    // Elements ever pushed and ever popped; exact only on the thread that owns the counter.
    std::uint64_t pushed() const { return head.load(std::memory_order_acquire); }
    std::uint64_t popped() const { return tail.load(std::memory_order_acquire); }
    bool empty() const { return pushed() == popped(); }

private:
    // Two lines apart rather than one, so the adjacent-line prefetcher does not pair the
    // producer's counter with the consumer's.
    alignas(128) std::atomic<std::uint64_t> head{0};
    alignas(128) std::atomic<std::uint64_t> tail{0};
    alignas(128) T buffer[N];
};

// The push of a ring with several producers: the full test, the element write and the head
// update all run under the producers' shared lock.
template <typename T, std::size_t N, typename... Copy>
bool try_push_guarded(SPSCQueue<T, N>& ring, std::mutex& producers, const T& x, Copy&&... copy) {
    std::lock_guard<std::mutex> lock(producers);
    return ring.try_push(x, std::forward<Copy>(copy)...);
}
