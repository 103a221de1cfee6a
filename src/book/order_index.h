#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "book/zero_page_array.h"

// Part of a book's internals (src/book/order_book.h); defined in order_index.cpp.

namespace Book {

struct Order;

// The index from order id to order: open addressing over a power-of-two table that starts
// with room for 262,144 orders and grows (doubling) past that. A book issues ids in sequence
// from 1, so an id's low bits are its home slot: live ids fall into distinct slots and
// nothing is allocated per order.
class OrderIndex {
public:
    OrderIndex();
    // Both run per fill: a live id is almost always in its home slot, which is settled here
    // without a call; a displaced one takes the full walk.
    Order* find(std::uint64_t id) const {
        const Entry& home = table_->data()[id & mask_];
        if (home.id == id && id != 0) return home.order;
        return find_displaced(id);
    }
    void insert(std::uint64_t id, Order* order) {  // id is not 0 and not present
        Entry& home = table_->data()[id & mask_];
        if (home.id == 0 && 2 * (size_ + 1) <= capacity()) {
            home = {id, order};
            ++size_;
            return;
        }
        insert_displaced(id, order);
    }
    bool erase(std::uint64_t id) {
        Entry* t = table_->data();
        const std::size_t i = id & mask_;
        // An entry at home whose follower is empty or at its own home leaves no gap to close.
        const Entry& after = t[(i + 1) & mask_];
        if (t[i].id == id && id != 0 && (after.id == 0 || (after.id & mask_) == ((i + 1) & mask_))) {
            t[i] = {0, nullptr};
            --size_;
            return true;
        }
        return erase_displaced(id);
    }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return mask_ + 1; }
    void clear();  // keeps its capacity

private:
    struct Entry {
        std::uint64_t id;  // 0 for an empty slot
        Order* order;
    };
    Order* find_displaced(std::uint64_t id) const;
    void insert_displaced(std::uint64_t id, Order* order);
    bool erase_displaced(std::uint64_t id);
    void grow();
    std::unique_ptr<ZeroPageArray<Entry>> table_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

}  // namespace Book
