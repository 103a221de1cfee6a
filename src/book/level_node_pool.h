#pragma once

#include <cstddef>
#include <new>
#include <vector>

// Part of a book's internals (src/book/order_book.h); defined in level_node_pool.cpp.

namespace Book {

// The nodes of a book's level maps: a free list of the one node size, carved from blocks of
// 64 nodes, so that a level that comes and goes costs no call into the allocator. Blocks
// stay until the book goes: the book keeps room for the most levels it has held at once.
class LevelNodePool {
public:
    LevelNodePool() = default;
    ~LevelNodePool();
    LevelNodePool(const LevelNodePool&) = delete;
    LevelNodePool& operator=(const LevelNodePool&) = delete;

    void* take(std::size_t bytes, std::size_t align);
    void give(void* p, std::size_t bytes, std::size_t align);

private:
    struct FreeNode {
        FreeNode* next;
    };
    static constexpr std::size_t BLOCK_NODES = 64;
    FreeNode* free_ = nullptr;
    std::size_t node_bytes_ = 0;  // the size of the first node asked for; others go to new
    std::size_t node_align_ = 0;
    std::vector<void*> blocks_;
};

// A level map's allocator: single nodes from the book's pool, anything else from new.
template <typename T>
struct LevelAllocator {
    using value_type = T;
    LevelNodePool* pool;

    explicit LevelAllocator(LevelNodePool* p) : pool(p) {}
    template <typename U>
    LevelAllocator(const LevelAllocator<U>& other) : pool(other.pool) {}

    T* allocate(std::size_t n) {
        if (n == 1) return static_cast<T*>(pool->take(sizeof(T), alignof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, std::size_t n) {
        if (n == 1) return pool->give(p, sizeof(T), alignof(T));
        ::operator delete(p, std::align_val_t(alignof(T)));
    }
    template <typename U>
    bool operator==(const LevelAllocator<U>& other) const { return pool == other.pool; }
};

}  // namespace Book
