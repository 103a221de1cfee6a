#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// Where a row's record lies in its table's index file. The tree stores it and never looks
// inside. A key held by several rows locates the newest that came; one that goes leaves it.
struct IndexNode {
    long recordOffset = 0;          // first byte of the row's record
    std::uint16_t recordEnd = 0;    // low 16 bits of the offset just past the record
    std::uint32_t holders = 1;      // live rows whose cell gives the key (index_registry.h)
};

// An in-memory B+ tree of order 200 over unique keys, for long and std::string keys
// (std::string compares as unsigned bytes, so "10" < "9" and "ab" < "abc").
//
// Concurrency: one writer (insert / remove) at a time, serialised by the caller, may run beside
// any number of leaf-chain walks. Structural changes (splits, borrows, merges) hold the tree
// lock exclusively; a walk holds it shared throughout, so it never sees a half-done change.
// Lock order: tree, parent, the two siblings left one first, re-parented child.
template <typename K, typename V>
class BPlusTree {
public:
    // A node reaching this many keys splits at once.
    static constexpr std::size_t order = 200;
    // A non-root node holding fewer keys than this is repaired after a removal.
    static constexpr std::size_t min_keys = 99;

    struct Node {
        explicit Node(bool leaf) : is_leaf(leaf) {}
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        std::vector<K> keys;                          // strictly ascending
        std::vector<V> values;                        // parallel to keys in a leaf; empty otherwise
        std::vector<std::unique_ptr<Node>> children;  // keys.size() + 1 in an internal node
        bool is_leaf;
        Node* next = nullptr;     // next leaf to the right; not owning
        Node* parent = nullptr;   // null for the root; not owning
        mutable std::shared_mutex node_mutex;
    };

    BPlusTree() : root(std::make_unique<Node>(true)) {}
    ~BPlusTree();
    BPlusTree(const BPlusTree&) = delete;
    BPlusTree& operator=(const BPlusTree&) = delete;

    // Adds the key, or replaces the value of a key already present.
    void insert(const K& key, const V& value);

    // Removes the key and its value; an absent key changes nothing.
    void remove(const K& key);

    // The leaf that holds the key or would hold it, returned unlocked: valid only until the
    // next structural change, which the caller's single-writer rule keeps away.
    Node* find_leaf(const K& key) const;

    // Calls visit(keys, values) for every leaf from left to right (an empty tree has one empty
    // leaf). Each call runs under that leaf's shared lock and the whole walk under the shared
    // tree lock, so visit must not touch this tree; an exception from visit ends the walk with
    // every lock released.
    template <typename Visit>
    void walk_leaf_chain(Visit&& visit) const {
        std::shared_lock treeLock(tree_mutex);
        const Node* node = root.get();
        while (!node->is_leaf) {
            std::shared_lock nodeLock(node->node_mutex);
            node = node->children.front().get();
        }
        while (node != nullptr) {
            std::shared_lock leafLock(node->node_mutex);
            visit(node->keys, node->values);
            node = node->next;
        }
    }

    // The smallest and largest key, from the two end leaves under the locks of a walk, without
    // walking the chain; false for an empty tree. Only the root can be an empty leaf: every
    // other leaf keeps at least min_keys - 1 keys, even while a removal repairs it.
    bool end_keys(K& smallest, K& largest) const {
        std::shared_lock treeLock(tree_mutex);
        const auto edgeLeaf = [this](bool leftmost) {
            const Node* node = root.get();
            while (!node->is_leaf) {
                std::shared_lock nodeLock(node->node_mutex);
                node = leftmost ? node->children.front().get() : node->children.back().get();
            }
            return node;
        };
        {
            const Node* left = edgeLeaf(true);
            std::shared_lock leafLock(left->node_mutex);
            if (left->keys.empty()) return false;
            smallest = left->keys.front();
        }
        const Node* right = edgeLeaf(false);
        std::shared_lock leafLock(right->node_mutex);
        largest = right->keys.back();
        return true;
    }

    // Unlocked view of the root, for checks of the tree's shape while no writer runs.
    const Node* root_node() const { return root.get(); }

private:
    void split_leaf(Node* leaf);
    void insert_into_parent(Node* left, const K& separator, std::unique_ptr<Node> right);
    void split_internal(Node* node);
    void handle_underflow(Node* node);
    void merge_with_left(Node* node, Node* left, int separatorIndex);
    void merge_with_right(Node* node, Node* right, int separatorIndex);
    void absorb(Node* survivor, Node* absorbed, int separatorIndex,
                std::unique_lock<std::shared_mutex>& nodeLock,
                std::unique_lock<std::shared_mutex>& siblingLock);
    // Both borrows run with the parent, the sibling and the node locked by the caller.
    static void borrow_from_left(Node* parent, Node* left, Node* node, std::size_t i);
    static void borrow_from_right(Node* parent, Node* right, Node* node, std::size_t i);

    std::unique_ptr<Node> root;  // never null
    mutable std::shared_mutex tree_mutex;
};

extern template class BPlusTree<long, IndexNode>;
extern template class BPlusTree<std::string, IndexNode>;
