#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Part of a book's internals (src/book/order_book.h); defined in order_book.cpp.

namespace Book {

// Every level of one side by price, so that adds, fills and cancels find their level
// without walking the side's tree: open addressing, at most half full, grown by doubling
// (the one allocation, as the side holds more levels than ever before). Map iterators
// stay valid until their level is erased, and every erase goes through erase() here.
template <typename SideMap>
class LevelIndex {
public:
    using Iterator = typename SideMap::iterator;
    LevelIndex() : entries_(1024) {}
    Iterator find(SideMap& side, std::int64_t price);
    Iterator find_or_add(SideMap& side, std::int64_t price);
    void erase(SideMap& side, Iterator level);
    void clear();

private:
    struct Entry {
        std::int64_t price = 0;  // 0 for none: levels have prices above 0
        Iterator level{};
    };
    std::size_t home(std::int64_t price) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(price) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow();
    std::vector<Entry> entries_;
    std::size_t size_ = 0;
    unsigned shift_ = 64 - 10;
};

}  // namespace Book
