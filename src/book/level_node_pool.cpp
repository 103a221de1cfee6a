/*
 * Serves the level maps' node allocations from a free list threaded through slots of 64-slot
 * blocks. The first request fixes the slot size and alignment; a larger or more strictly aligned
 * request goes straight to aligned new and delete. A pointer must come back to give with the size
 * and alignment it was taken with.
 */
#include "book/level_node_pool.h"

#include <algorithm>
#include <new>

namespace Book {

LevelNodePool::~LevelNodePool() {
    // Each block is freed with the alignment it was made with.
    for (void* block : blocks_) ::operator delete(block, std::align_val_t(node_align_));
}

void* LevelNodePool::take(std::size_t bytes, std::size_t align) {
    if (node_bytes_ == 0) {
        node_bytes_ = std::max(bytes, sizeof(FreeNode));
        node_align_ = std::max(align, alignof(FreeNode));
        // Rounds up to a multiple of the alignment, so every slot in a block stays aligned: 40
        // bytes at alignment 64 gives 64-byte slots.
        node_bytes_ = (node_bytes_ + node_align_ - 1) / node_align_ * node_align_;
    }
    if (bytes > node_bytes_ || align > node_align_) return ::operator new(bytes, std::align_val_t(align));
    if (!free_) {
        // Reserving first means a failing push_back cannot leave a block with no owner.
        blocks_.reserve(blocks_.size() + 1);
        char* block = static_cast<char*>(::operator new(BLOCK_NODES * node_bytes_, std::align_val_t(node_align_)));
        blocks_.push_back(block);
        // Pushing from the highest slot down leaves the list in address order, with the block's
        // first slot at its head.
        for (std::size_t i = BLOCK_NODES; i-- > 0;) free_ = new (block + i * node_bytes_) FreeNode{free_};
    }
    FreeNode* node = free_;
    free_ = node->next;
    return node;
}

void LevelNodePool::give(void* p, std::size_t bytes, std::size_t align) {
    if (bytes > node_bytes_ || align > node_align_) return ::operator delete(p, std::align_val_t(align));
    free_ = new (p) FreeNode{free_};
}

}  // namespace Book
