#include "book/order_index.h"

#include <utility>

namespace Book {

namespace {

constexpr std::size_t INDEX_RESERVE = 262144;

}  // namespace

// Robin Hood hashing: along a run, entries are kept in order of their distance from home, so
// a search stops as soon as it meets an entry nearer home than itself, and an erase shifts
// back only the displaced entries after it. Half full at most, so runs stay short.
OrderIndex::OrderIndex() : table_(std::make_unique<ZeroPageArray<Entry>>(2 * INDEX_RESERVE)), mask_(2 * INDEX_RESERVE - 1) {}

Order* OrderIndex::find_displaced(std::uint64_t id) const {
    if (id == 0) return nullptr;
    const ZeroPageArray<Entry>& t = *table_;
    for (std::size_t i = id & mask_, distance = 0;; i = (i + 1) & mask_, ++distance) {
        if (t[i].id == id) return t[i].order;
        if (t[i].id == 0 || ((i - t[i].id) & mask_) < distance) return nullptr;
    }
}

void OrderIndex::insert_displaced(std::uint64_t id, Order* order) {
    if (2 * (size_ + 1) > capacity()) grow();
    ZeroPageArray<Entry>& t = *table_;
    Entry carried{id, order};
    for (std::size_t i = id & mask_, distance = 0;; i = (i + 1) & mask_, ++distance) {
        if (t[i].id == 0) {
            t[i] = carried;
            ++size_;
            return;
        }
        const std::size_t resident = (i - t[i].id) & mask_;
        if (resident < distance) {
            std::swap(t[i], carried);
            distance = resident;
        }
    }
}

bool OrderIndex::erase_displaced(std::uint64_t id) {
    if (id == 0) return false;
    ZeroPageArray<Entry>& t = *table_;
    std::size_t hole = id & mask_;
    for (std::size_t distance = 0; t[hole].id != id; hole = (hole + 1) & mask_, ++distance)
        if (t[hole].id == 0 || ((hole - t[hole].id) & mask_) < distance) return false;
    for (std::size_t next = (hole + 1) & mask_; t[next].id != 0 && ((next - t[next].id) & mask_) != 0;
         next = (next + 1) & mask_) {
        t[hole] = t[next];
        hole = next;
    }
    t[hole] = {0, nullptr};
    --size_;
    return true;
}

void OrderIndex::clear() {
    if (size_ != 0) table_->zero();
    size_ = 0;
}

void OrderIndex::grow() {
    auto old = std::move(table_);
    table_ = std::make_unique<ZeroPageArray<Entry>>(2 * old->size());
    mask_ = table_->size() - 1;
    size_ = 0;
    for (std::size_t i = 0; i < old->size(); ++i)
        if ((*old)[i].id != 0) insert_displaced((*old)[i].id, (*old)[i].order);
}

}  // namespace Book
