#pragma once

#include <cstdint>

// Part of a book's internals (src/book/order_book.h); defined in book_clock.cpp.

namespace Book {

// Nanoseconds of the monotonic clock, the time stamp of orders, trades and updates.
std::int64_t monotonic_ns();

// The monotonic clock as a book reads it, once per call: through the processor's time stamp
// counter, which costs a third of a clock_gettime here. The counter is scaled by a rate
// measured against monotonic_ns() over the clock's first millisecond and re-anchored to it
// every 2^21 counts (about a millisecond), so a reading stays within a fraction of a
// microsecond of monotonic_ns() and never goes back. Until the rate is known, and where the
// kernel does not keep time by the counter itself, every reading is monotonic_ns().
// One thread at a time, like the book that owns it.
class BookClock {
public:
    std::int64_t now() {
#if defined(__x86_64__)
        // Where the counter is not worth reading, reading it costs as much as the clock itself.
        if (!by_counter_) return monotonic_ns();
        const std::uint64_t t = __builtin_ia32_rdtsc();
        const std::uint64_t since = t - anchor_tsc_;
        if (rate_ == 0 || since >= RESYNC_TICKS) return resync(t);
        std::int64_t ns = anchor_ns_ + static_cast<std::int64_t>((since * rate_) >> 32);
        if (ns < last_) ns = last_;
        last_ = ns;
        return ns;
#else
        return monotonic_ns();
#endif
    }

private:
    static constexpr std::uint64_t RESYNC_TICKS = std::uint64_t{1} << 21;
    static constexpr std::uint64_t SAMPLE_TICKS = std::uint64_t{1} << 14;  // a few microseconds
    std::int64_t resync(std::uint64_t tsc);
    static bool counter_usable();

    bool by_counter_ = counter_usable();

    std::uint64_t rate_ = 0;  // nanoseconds per count times 2^32; 0 until measured
    std::uint64_t anchor_tsc_ = 0;
    std::int64_t anchor_ns_ = 0;
    std::uint64_t origin_tsc_ = 0;  // the first reading, the base of the rate
    std::int64_t origin_ns_ = 0;
    std::int64_t last_ = 0;
};

}  // namespace Book
