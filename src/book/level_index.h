#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Part of a book's internals (src/book/order_book.h); a template, defined here.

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

template <typename SideMap>
typename LevelIndex<SideMap>::Iterator LevelIndex<SideMap>::find(SideMap& side, std::int64_t price) {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = home(price);; i = (i + 1) & mask) {
        const Entry& e = entries_[i];
        if (e.price == price && price != 0) return e.level;
        if (e.price == 0) return side.end();
    }
}

template <typename SideMap>
typename LevelIndex<SideMap>::Iterator LevelIndex<SideMap>::find_or_add(SideMap& side, std::int64_t price) {
    const std::size_t mask = entries_.size() - 1;
    std::size_t i = home(price);
    for (; entries_[i].price != 0; i = (i + 1) & mask)
        if (entries_[i].price == price) return entries_[i].level;
    // A new price: the one walk down the tree, to place its level.
    Iterator it = side.lower_bound(price);
    if (it == side.end() || it->first != price) it = side.emplace_hint(it, price, typename SideMap::mapped_type{});
    entries_[i] = {price, it};
    if (2 * ++size_ > entries_.size()) grow();
    return it;
}

template <typename SideMap>
void LevelIndex<SideMap>::erase(SideMap& side, Iterator level) {
    const std::int64_t price = level->first;
    side.erase(level);
    const std::size_t mask = entries_.size() - 1;
    std::size_t hole = home(price);
    for (; entries_[hole].price != price; hole = (hole + 1) & mask)
        if (entries_[hole].price == 0) return;
    // Backward shift: each entry after the hole that may move nearer its home fills it.
    for (std::size_t next = (hole + 1) & mask; entries_[next].price != 0; next = (next + 1) & mask) {
        const std::size_t want = home(entries_[next].price);
        if (((next - want) & mask) >= ((next - hole) & mask)) {
            entries_[hole] = entries_[next];
            hole = next;
        }
    }
    entries_[hole] = Entry{};
    --size_;
}

template <typename SideMap>
void LevelIndex<SideMap>::clear() {
    if (size_ != 0) std::fill(entries_.begin(), entries_.end(), Entry{});
    size_ = 0;
}

template <typename SideMap>
void LevelIndex<SideMap>::grow() {
    std::vector<Entry> old(2 * entries_.size());
    old.swap(entries_);
    --shift_;
    const std::size_t mask = entries_.size() - 1;
    for (const Entry& e : old) {
        if (e.price == 0) continue;
        std::size_t i = home(e.price);
        while (entries_[i].price != 0) i = (i + 1) & mask;
        entries_[i] = e;
    }
}

}  // namespace Book
