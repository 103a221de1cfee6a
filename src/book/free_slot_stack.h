#pragma once

#include <cstddef>
#include <cstdint>

#include "book/zero_page_array.h"

// Part of a book's internals (src/book/order_book.h).

namespace Book {

// The slots of a book's order pool.
inline constexpr std::size_t ORDER_POOL_SIZE = 1u << 20;

// Stack (last in, first out) of the pool slots not in use; a full stack holds 0 to
// ORDER_POOL_SIZE - 1 with the highest on top. Entries below the lowest depth the stack has
// reached since it was last filled still hold their own index and are never stored, so
// filling it writes nothing.
class FreeSlotStack {
public:
    FreeSlotStack() : slots_(ORDER_POOL_SIZE) {}
    std::uint64_t count() const { return count_; }
    std::uint32_t pop() {
        const std::uint64_t i = --count_;
        if (i < untouched_) {
            untouched_ = i;
            return static_cast<std::uint32_t>(i);
        }
        return slots_[i];
    }
    void push(std::uint32_t slot) { slots_[count_++] = slot; }
    // The slot the next pop returns; count() must not be 0.
    std::uint32_t top() const {
        const std::uint64_t i = count_ - 1;
        return i < untouched_ ? static_cast<std::uint32_t>(i) : slots_[i];
    }
    void refill() { count_ = untouched_ = ORDER_POOL_SIZE; }

private:
    ZeroPageArray<std::uint32_t> slots_;
    std::uint64_t count_ = ORDER_POOL_SIZE;
    std::uint64_t untouched_ = ORDER_POOL_SIZE;
};

}  // namespace Book
