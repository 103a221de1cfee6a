/*
 * Implements an in-memory B+ tree whose leaves hold parallel key and value vectors and are chained
 * left to right through next. Inserts descend with find_leaf, edit the leaf under its own lock,
 * then split upward through split_leaf, insert_into_parent and split_internal while the tree lock
 * is held exclusively. Removals edit the leaf the same way and repair an underflow through
 * handle_underflow, which borrows from a sibling or merges two siblings via absorb and may recurse
 * to the parent. Node locks are always taken parent first, then siblings left to right, then a
 * re-parented child.
 */
#include "storage/bplus_tree.h"

#include <algorithm>
#include <iterator>

namespace {

// The child covering key: the number of separators less than or equal to it. A key equal to a
// separator therefore goes right.
template <typename K>
std::size_t childIndex(const std::vector<K>& separators, const K& key) {
    // Linear scan: with separators {10, 20}, key 15 gives child 1 and key 20 gives child 2, the
    // rightmost.
    std::size_t i = 0;
    while (i < separators.size() && !(key < separators[i])) ++i;
    return i;
}

template <typename T>
void appendMoved(std::vector<T>& to, std::vector<T>& from, std::size_t first = 0) {
    // Moves from[first..end) onto the end of to; the caller shrinks from afterwards.
    to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(first)),
              std::make_move_iterator(from.end()));
}

template <typename Node>
void setParent(Node* child, Node* parent) {
    // A child's parent pointer changes only under that child's exclusive lock.
    std::unique_lock lock(child->node_mutex);
    child->parent = parent;
}

}  // namespace

template <typename K, typename V>
BPlusTree<K, V>::~BPlusTree() {
    // Exclusive tree lock waits out any walk; resetting root frees every node through the owning
    // children vectors.
    std::unique_lock lock(tree_mutex);
    root.reset();
}

template <typename K, typename V>
typename BPlusTree<K, V>::Node* BPlusTree<K, V>::find_leaf(const K& key) const {
    std::shared_lock treeLock(tree_mutex);
    Node* node = root.get();
    while (!node->is_leaf) {
        // Each internal node is locked shared only while its child pointer is read; the leaf comes
        // back unlocked and the tree lock ends on return.
        std::shared_lock nodeLock(node->node_mutex);
        node = node->children[childIndex(node->keys, key)].get();
    }
    return node;
}

template <typename K, typename V>
void BPlusTree<K, V>::insert(const K& key, const V& value) {
    Node* leaf = find_leaf(key);
    {
        std::unique_lock lock(leaf->node_mutex);
        auto pos = std::lower_bound(leaf->keys.begin(), leaf->keys.end(), key);
        // Taken before either vector changes, since inserting invalidates the iterators.
        auto valuePos = leaf->values.begin() + (pos - leaf->keys.begin());
        // An equal key only has its value replaced, so keys stay unique and no split can follow.
        if (pos != leaf->keys.end() && !(key < *pos)) {
            *valuePos = value;
            return;
        }
        // Value first, so that a failed key insert can be undone and the vectors stay parallel.
        valuePos = leaf->values.insert(valuePos, value);
        try {
            leaf->keys.insert(pos, key);
        } catch (...) {
            leaf->values.erase(valuePos);
            throw;
        }
    }
    // The size is read again under a shared lock because the exclusive one has been released.
    std::size_t count;
    {
        std::shared_lock lock(leaf->node_mutex);
        count = leaf->keys.size();
    }
    // A leaf splits as soon as it reaches order (200) keys.
    if (count >= order) split_leaf(leaf);
}

template <typename K, typename V>
void BPlusTree<K, V>::split_leaf(Node* leaf) {
    // Held through the whole cascade of insert_into_parent and split_internal, so a walk never
    // sees a half-split tree.
    std::unique_lock treeLock(tree_mutex);
    auto right = std::make_unique<Node>(true);
    K separator;
    {
        std::unique_lock lock(leaf->node_mutex);
        // With 200 keys, keep = (200 + 1) / 2 = 100, so each half gets 100.
        const std::size_t keep = (leaf->keys.size() + 1) / 2;
        appendMoved(right->keys, leaf->keys, keep);
        appendMoved(right->values, leaf->values, keep);
        leaf->keys.resize(keep);
        leaf->values.resize(keep);
        // The new leaf goes into the chain just after the old one.
        right->next = leaf->next;
        right->parent = leaf->parent;
        leaf->next = right.get();
        // Copied, not moved: the separator stays as the right leaf's first key, and by childIndex
        // an equal key goes right.
        separator = right->keys.front();
    }
    insert_into_parent(leaf, separator, std::move(right));
}

template <typename K, typename V>
void BPlusTree<K, V>::insert_into_parent(Node* left, const K& separator, std::unique_ptr<Node> right) {
    // Splitting the root adds a level: the new root holds one separator and the two halves.
    if (left == root.get()) {
        auto newRoot = std::make_unique<Node>(false);
        newRoot->keys.push_back(separator);
        newRoot->children.reserve(2);
        left->parent = newRoot.get();
        right->parent = newRoot.get();
        // root is left itself here, so its ownership moves into the new root's first child slot.
        newRoot->children.push_back(std::move(root));
        newRoot->children.push_back(std::move(right));
        root = std::move(newRoot);
        return;
    }
    Node* parent = left->parent;
    std::size_t count;
    {
        std::unique_lock lock(parent->node_mutex);
        // Parent keys {10, 30} with separator 20 give at = 1, keys {10, 20, 30}, and right lands
        // at children[2], just after left.
        auto pos = std::lower_bound(parent->keys.begin(), parent->keys.end(), separator);
        const auto at = pos - parent->keys.begin();
        parent->keys.insert(pos, separator);
        right->parent = parent;
        parent->children.insert(parent->children.begin() + at + 1, std::move(right));
        count = parent->keys.size();
    }
    // The parent may now reach order keys itself, and the split cascades upward under the same
    // tree lock.
    if (count >= order) split_internal(parent);
}

template <typename K, typename V>
void BPlusTree<K, V>::split_internal(Node* node) {
    auto right = std::make_unique<Node>(false);
    K separator;
    {
        std::unique_lock lock(node->node_mutex);
        // With 200 keys, m = 100: key 100 moves up, the node keeps 100 keys and 101 children,
        // right gets 99 keys and 100 children.
        const std::size_t m = node->keys.size() / 2;
        separator = node->keys[m];
        appendMoved(right->keys, node->keys, m + 1);
        appendMoved(right->children, node->children, m + 1);
        // Every moved child is re-pointed to its new parent under that child's lock.
        for (auto& child : right->children) setParent(child.get(), right.get());
        node->keys.resize(m);
        node->children.resize(m + 1);
        right->parent = node->parent;
    }
    insert_into_parent(node, separator, std::move(right));
}

template <typename K, typename V>
void BPlusTree<K, V>::remove(const K& key) {
    Node* leaf = find_leaf(key);
    {
        std::unique_lock lock(leaf->node_mutex);
        // The leaf holds the key here if it is present anywhere.
        auto pos = std::find(leaf->keys.begin(), leaf->keys.end(), key);
        if (pos == leaf->keys.end()) return;
        leaf->values.erase(leaf->values.begin() + (pos - leaf->keys.begin()));
        leaf->keys.erase(pos);
        // The root leaf may become empty; any other leaf is repaired only below min_keys (99).
        if (leaf == root.get() || leaf->keys.size() >= min_keys) return;
    }
    // Taken after the leaf lock is released, keeping the tree lock ahead of node locks.
    std::unique_lock treeLock(tree_mutex);
    handle_underflow(leaf);
}

template <typename K, typename V>
void BPlusTree<K, V>::handle_underflow(Node* node) {
    Node* parent = node->parent;
    if (parent == nullptr) return;
    std::unique_lock parentLock(parent->node_mutex);
    std::size_t i = 0;
    while (parent->children[i].get() != node) ++i;
    const bool hasRight = i + 1 < parent->children.size();
    Node* left = i > 0 ? parent->children[i - 1].get() : nullptr;
    const int leftSeparator = static_cast<int>(i) - 1;

    // Two siblings are always locked left one first (whichever of them underflows), so that
    // every writer takes node locks in one order: parent, siblings from left to right, child.
    if (left != nullptr) {
        std::unique_lock leftLock(left->node_mutex);
        // Borrowing needs the left sibling to keep at least min_keys afterwards.
        if (left->keys.size() > min_keys) {
            std::unique_lock nodeLock(node->node_mutex);
            borrow_from_left(parent, left, node, i);
            return;
        }
    }
    if (!hasRight) {
        // The node is the last child, so it merges into its left sibling.
        merge_with_left(node, left, leftSeparator);
    } else {
        Node* right = parent->children[i + 1].get();
        {
            std::unique_lock nodeLock(node->node_mutex);
            std::unique_lock rightLock(right->node_mutex);
            if (right->keys.size() > min_keys) {
                borrow_from_right(parent, right, node, i);
                return;
            }
        }
        // Only the first child merges with its right sibling; any other merges left, which leaves
        // the right sibling untouched.
        if (i == 0) {
            merge_with_right(node, right, 0);
        } else {
            merge_with_left(node, left, leftSeparator);
        }
    }
    parentLock.unlock();

    // After a merge the root can be left with no keys and one child.
    if (parent == root.get() && parent->keys.empty()) {
        // The root's last two children merged: the survivor becomes the root and the tree
        // loses a level. The old root goes alone; its only child was moved out first.
        std::unique_ptr<Node> survivor = std::move(parent->children.front());
        survivor->parent = nullptr;
        root = std::move(survivor);
    } else if (parent != root.get() && parent->keys.size() < min_keys) {
        handle_underflow(parent);
    }
}

template <typename K, typename V>
void BPlusTree<K, V>::borrow_from_left(Node* parent, Node* left, Node* node, std::size_t i) {
    if (node->is_leaf) {
        node->keys.insert(node->keys.begin(), std::move(left->keys.back()));
        node->values.insert(node->values.begin(), std::move(left->values.back()));
        left->keys.pop_back();
        left->values.pop_back();
        // In a leaf the separator becomes a copy of the node's new first key.
        parent->keys[i - 1] = node->keys.front();
        return;
    }
    // Internal borrow rotates through the parent: its separator comes down, the left sibling's
    // last child moves over, and its last key goes up.
    node->keys.insert(node->keys.begin(), std::move(parent->keys[i - 1]));
    std::unique_ptr<Node> child = std::move(left->children.back());
    left->children.pop_back();
    setParent(child.get(), node);
    node->children.insert(node->children.begin(), std::move(child));
    parent->keys[i - 1] = std::move(left->keys.back());
    left->keys.pop_back();
}

template <typename K, typename V>
void BPlusTree<K, V>::borrow_from_right(Node* parent, Node* right, Node* node, std::size_t i) {
    if (node->is_leaf) {
        node->keys.push_back(std::move(right->keys.front()));
        node->values.push_back(std::move(right->values.front()));
        right->keys.erase(right->keys.begin());
        right->values.erase(right->values.begin());
        // The separator becomes the right sibling's new first key.
        parent->keys[i] = right->keys.front();
        return;
    }
    // Mirror of borrow_from_left: the separator comes down, the right sibling's first child and
    // first key move.
    node->keys.push_back(std::move(parent->keys[i]));
    std::unique_ptr<Node> child = std::move(right->children.front());
    right->children.erase(right->children.begin());
    setParent(child.get(), node);
    node->children.push_back(std::move(child));
    parent->keys[i] = std::move(right->keys.front());
    right->keys.erase(right->keys.begin());
}

template <typename K, typename V>
void BPlusTree<K, V>::merge_with_left(Node* node, Node* left, int separatorIndex) {
    // Locks left then node, and merge_with_right locks node then right, so both keep left-to-right
    // order.
    std::unique_lock leftLock(left->node_mutex);
    std::unique_lock nodeLock(node->node_mutex);
    absorb(left, node, separatorIndex, nodeLock, leftLock);
}

template <typename K, typename V>
void BPlusTree<K, V>::merge_with_right(Node* node, Node* right, int separatorIndex) {
    std::unique_lock nodeLock(node->node_mutex);
    std::unique_lock rightLock(right->node_mutex);
    absorb(node, right, separatorIndex, nodeLock, rightLock);
}

// Moves everything of absorbed into survivor, its right-hand neighbour under one parent, and
// frees the emptied node once both locks are released.
template <typename K, typename V>
void BPlusTree<K, V>::absorb(Node* survivor, Node* absorbed, int separatorIndex,
                             std::unique_lock<std::shared_mutex>& nodeLock,
                             std::unique_lock<std::shared_mutex>& siblingLock) {
    Node* parent = survivor->parent;
    // separatorIndex is the key between survivor and absorbed, and absorbed sits at children[at +
    // 1].
    const auto at = static_cast<std::size_t>(separatorIndex);
    if (survivor->is_leaf) {
        // Leaves merge without the separator, since every key already sits in a leaf; a leaf of 98
        // keys and one of 99 give 197.
        appendMoved(survivor->keys, absorbed->keys);
        appendMoved(survivor->values, absorbed->values);
        survivor->next = absorbed->next;
    } else {
        // Internal nodes pull the separator down between the two key runs: 98 + 1 + 99 gives 198
        // keys.
        survivor->keys.push_back(std::move(parent->keys[at]));
        appendMoved(survivor->keys, absorbed->keys);
        for (auto& child : absorbed->children) setParent(child.get(), survivor);
        appendMoved(survivor->children, absorbed->children);
    }
    std::unique_ptr<Node> emptied = std::move(parent->children[at + 1]);
    parent->keys.erase(parent->keys.begin() + separatorIndex);
    parent->children.erase(parent->children.begin() + separatorIndex + 1);
    // Both locks are released before the absorbed node is destroyed, since its mutex dies with it.
    nodeLock.unlock();
    siblingLock.unlock();
    emptied.reset();
}

// The only compiled instantiations, matching the extern declarations in the header.
template class BPlusTree<long, IndexNode>;
template class BPlusTree<std::string, IndexNode>;
