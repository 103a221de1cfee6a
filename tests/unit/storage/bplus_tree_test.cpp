/*
 * Tests BPlusTree keyed by long and by std::string with IndexNode values. ShapeCheck walks the
 * tree from root_node and checks node size bounds, strictly ascending keys within separator
 * ranges, equal leaf depth, parent links, vector sizes, the next-link leaf chain, and that
 * walk_leaf_chain yields exactly the keys and values of a std::map model. A typed random test
 * drives inserts, replacements and removals against that model. Builder-based tests fix exact
 * shapes with ascending keys, where leaves split on reaching 200 keys and underflow below 99, to
 * check splits, borrows from either side, merges and root collapses. A threaded test runs
 * walk_leaf_chain beside a writer, and the Registry tests cover lookups in the global dbBtrees
 * map.
 */
#include "storage/bplus_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/index_registry.h"

namespace {

template <typename K>
using Tree = BPlusTree<K, IndexNode>;
template <typename K>
using Node = typename Tree<K>::Node;

// The tests read recordOffset back as n, which ties a value to the operation or key that stored
// it; the second field is n cut to 16 bits.
IndexNode valueOf(long n) { return IndexNode{n, static_cast<std::uint16_t>(n)}; }

template <typename K>
std::string show(const K& key) {
    if constexpr (std::is_same_v<K, std::string>) {
        std::ostringstream out;
        out << '"';
        for (unsigned char c : key) out << (c >= 32 && c < 127 ? std::string(1, char(c)) : "\\x" + std::to_string(c));
        out << '"';
        return out.str();
    } else {
        return std::to_string(key);
    }
}

// Checks every shape rule of the tree and that it holds exactly the model's keys and values.
template <typename K>
class ShapeCheck {
public:
    // Holds references only, so the tree and the model must outlive the check.
    ShapeCheck(const Tree<K>& tree, const std::map<K, long>& model) : tree_(tree), model_(model) {}

    testing::AssertionResult run() {
        const Node<K>* root = tree_.root_node();
        if (root->parent != nullptr) return fail("root has a parent");
        if (!root->is_leaf && root->keys.empty()) return fail("internal root without keys");
        // The recursive descent fills leaves_ from left to right and records the first rule broken
        // in error_.
        node(root, nullptr, nullptr, 0);
        if (!error_.empty()) return fail(error_);

        // leaves_ is never empty here: either the root itself or its leftmost descent pushed a
        // leaf before any error could return.
        const Node<K>* leaf = leaves_.front();
        // Following next from the first leaf must meet exactly the leaves the descent found, in
        // the same order.
        for (std::size_t i = 0; i < leaves_.size(); ++i, leaf = leaf->next) {
            if (leaf != leaves_[i]) return fail("leaf chain breaks at leaf " + std::to_string(i));
        }
        // After the loop, leaf is the next link of the rightmost leaf, which must be null.
        if (leaf != nullptr) return fail("rightmost leaf has a next link");

        std::size_t walked = 0;
        auto expected = model_.begin();
        std::string mismatch;
        tree_.walk_leaf_chain([&](const std::vector<K>& keys, const std::vector<IndexNode>& values) {
            // The inner condition stops on the first mismatch, so walked and expected stop
            // advancing with it and the first mismatch is the one reported.
            for (std::size_t i = 0; i < keys.size() && mismatch.empty(); ++i, ++walked, ++expected) {
                if (expected == model_.end()) mismatch = "walk yields " + show(keys[i]) + " past the model's end";
                else if (keys[i] != expected->first) mismatch = "walk yields " + show(keys[i]) + ", model " + show(expected->first);
                else if (values[i].recordOffset != expected->second) mismatch = "stale value under " + show(keys[i]);
            }
        });
        if (!mismatch.empty()) return fail(mismatch);
        // Catches a walk that ends early, which the per-key comparison alone would miss.
        if (walked != model_.size()) {
            return fail("walk yields " + std::to_string(walked) + " keys, model holds " + std::to_string(model_.size()));
        }
        return testing::AssertionSuccess();
    }

private:
    testing::AssertionResult fail(const std::string& why) { return testing::AssertionFailure() << why; }

    // lo <= every key < hi, where given.
    void node(const Node<K>* n, const K* lo, const K* hi, std::size_t depth) {
        if (!error_.empty()) return;
        const bool isRoot = n == tree_.root_node();
        const std::string where = "node at depth " + std::to_string(depth) + " starting " +
                                  (n->keys.empty() ? "<empty>" : show(n->keys.front()));
        // The checks run in order, and only the first failure is kept; only the root may hold
        // fewer than min_keys.
        if (n->keys.size() >= Tree<K>::order) error_ = where + " holds " + std::to_string(n->keys.size());
        else if (!isRoot && n->keys.size() < Tree<K>::min_keys) error_ = where + " holds only " + std::to_string(n->keys.size());
        else if (!std::is_sorted(n->keys.begin(), n->keys.end()) ||
                 std::adjacent_find(n->keys.begin(), n->keys.end()) != n->keys.end()) error_ = where + " is not strictly ascending";
        else if (!n->keys.empty() && lo != nullptr && n->keys.front() < *lo) error_ = where + " has a key below its separator";
        else if (!n->keys.empty() && hi != nullptr && !(n->keys.back() < *hi)) error_ = where + " has a key not below its separator";
        if (!error_.empty()) return;

        if (n->is_leaf) {
            if (n->values.size() != n->keys.size() || !n->children.empty()) error_ = where + ": leaf vectors out of step";
            else if (leafDepth_ != SIZE_MAX && depth != leafDepth_) error_ = where + ": leaf at another depth";
            leafDepth_ = depth;
            leaves_.push_back(n);
            return;
        }
        // An internal node has one more child than keys, no values of its own, and no next link.
        if (n->children.size() != n->keys.size() + 1 || !n->values.empty() || n->next != nullptr) {
            error_ = where + ": internal vectors out of step";
            return;
        }
        for (std::size_t j = 0; j < n->children.size(); ++j) {
            const Node<K>* child = n->children[j].get();
            // The parent link is checked before descending, so a child reached through a broken
            // link is never examined further.
            if (child->parent != n) {
                error_ = where + ": child " + std::to_string(j) + " has a wrong parent link";
                return;
            }
            // Child j is bounded by the separators on either side of it; the first and last
            // children inherit the parent's own bounds.
            node(child, j == 0 ? lo : &n->keys[j - 1], j == n->keys.size() ? hi : &n->keys[j], depth + 1);
        }
    }

    const Tree<K>& tree_;
    const std::map<K, long>& model_;
    std::vector<const Node<K>*> leaves_;
    std::size_t leafDepth_ = SIZE_MAX;
    std::string error_;
};

template <typename K>
testing::AssertionResult shapeIsSound(const Tree<K>& tree, const std::map<K, long>& model) {
    return ShapeCheck<K>(tree, model).run();
}

template <typename K>
std::size_t height(const Tree<K>& tree) {
    // Following the first child is enough because ShapeCheck requires all leaves to sit at one
    // depth; a lone leaf root gives height 1.
    std::size_t h = 1;
    for (const Node<K>* n = tree.root_node(); !n->is_leaf; n = n->children.front().get()) ++h;
    return h;
}

template <typename K>
std::vector<std::size_t> leafSizes(const Tree<K>& tree) {
    std::vector<std::size_t> sizes;
    // One entry per leaf in chain order, so an empty tree gives {0}.
    tree.walk_leaf_chain([&](const std::vector<K>& keys, const auto&) { sizes.push_back(keys.size()); });
    return sizes;
}

// Distinct keys of each kind, with the awkward ones in: extremes for integers; for strings the
// empty string, prefixes of one another, bytes 0x00 and 0x80..0xff that a signed compare misorders.
template <typename K>
std::vector<K> keyUniverse(std::size_t n, std::mt19937_64& rng) {
    std::vector<K> keys;
    if constexpr (std::is_same_v<K, long>) {
        // The extremes of long come first; each random value is shifted right by 0..59 bits so
        // that both signs and many magnitudes appear.
        keys = {LONG_MIN, LONG_MIN + 1, -1, 0, 1, LONG_MAX};
        while (keys.size() < n) keys.push_back(static_cast<long>(rng()) >> (rng() % 60));
    } else {
        keys = {"", std::string(1, '\0'), "\x7f", "\x80", "\xff", "a", "ab", "abc", "10", "9"};
        while (keys.size() < n) {
            // One time in four a new key starts as an earlier key, which produces keys that are
            // prefixes of one another.
            std::string s = rng() % 4 == 0 ? keys[rng() % keys.size()] : "";  // extend an earlier key
            const std::size_t extra = 1 + rng() % 8;
            // Each added byte is one of 'a'..'d', or, one time in four, any byte 0..255.
            for (std::size_t i = 0; i < extra; ++i) s.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 4));
            keys.push_back(s);
        }
    }
    // Sorting and unique remove duplicates; the shuffle then scatters the awkward keys, so any
    // leading slice of the universe is a random sample.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

template <typename K>
class ModelTest : public testing::Test {};
using KeyKinds = testing::Types<long, std::string>;
TYPED_TEST_SUITE(ModelTest, KeyKinds);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Only the check frequency changes under the sanitizers; the operations stay the same.
constexpr std::size_t largeTreeCheckEvery = 16;  // keeps the run short under the sanitizers
#else
constexpr std::size_t largeTreeCheckEvery = 1;
#endif

// Random inserts, replacements and removals against std::map. The shape and the contents are
// checked after every split, borrow or merge (foreseen from the target leaf's size), and often
// besides while the tree is small; under the sanitizers a large tree is checked after every
// change that reaches the root's level and every 16th other one. The run grows past three
// levels and shrinks back to an empty leaf.
TYPED_TEST(ModelTest, MatchesMapAndKeepsItsShapeThroughEveryChange) {
    using K = TypeParam;
    struct Phase {
        std::size_t universe;  // keys drawn from the first this many of the universe
        int insertPercent;     // of the operations; the rest are removals
        std::size_t ops;
        std::size_t stopAbove, stopBelow;  // end the phase early at these sizes
        bool drain;                        // then remove everything left
    };
    const Phase phases[] = {
        {600, 55, 8000, SIZE_MAX, 0, true},      // one or two levels, repairs next to the root
        {60000, 90, 80000, 34000, 0, false},     // grows to three levels
        {60000, 15, 80000, SIZE_MAX, 1500, true},  // shrinks through cascading repairs to nothing
    };
    // A fixed seed makes the operation sequence, and any failing operation number, the same on
    // every run.
    std::mt19937_64 rng(20240611);
    const std::vector<K> universe = keyUniverse<K>(60000, rng);
    Tree<K> tree;
    std::map<K, long> model;
    std::size_t structural = 0, maxHeight = 1;
    long op = 0;

    // Whether this operation will restructure the tree is foreseen from the target leaf before it
    // runs: inserting an absent key into a leaf of order - 1 keys splits it, and removing a
    // present key from a non-root leaf at min_keys underflows it. Replacing a key or removing an
    // absent one changes no shape.
    auto apply = [&](const K& key, bool isInsert) {
        const std::size_t heightBefore = height(tree);
        const std::size_t rootKeysBefore = tree.root_node()->keys.size();
        const Node<K>* leaf = tree.find_leaf(key);
        const bool present = model.count(key) != 0;
        bool changesShape;
        if (isInsert) {
            changesShape = !present && leaf->keys.size() + 1 >= Tree<K>::order;
            tree.insert(key, valueOf(++op));
            model[key] = op;
        } else {
            changesShape = present && leaf->parent != nullptr && leaf->keys.size() == Tree<K>::min_keys;
            tree.remove(key);
            model.erase(key);
        }
        structural += changesShape;
        K smallest{}, largest{};
        // end_keys reports false on an empty tree and otherwise the smallest and largest keys,
        // which must match the ends of the model after every operation.
        ASSERT_EQ(tree.end_keys(smallest, largest), !model.empty()) << "operation " << op;
        if (!model.empty()) {
            ASSERT_EQ(smallest, model.begin()->first) << "operation " << op;
            ASSERT_EQ(largest, model.rbegin()->first) << "operation " << op;
        }
        const std::size_t h = height(tree);
        maxHeight = std::max(maxHeight, h);
        // A change in height or in the root's key count shows that a repair reached the top of the
        // tree, so the check is not skipped there even under the sanitizers.
        const bool nearRoot = h != heightBefore || (h > 1 && tree.root_node()->keys.size() != rootKeysBefore);
        // Once the tree is large, only structural changes are checked, and unchecked changes are
        // limited to every 16th under the sanitizers.
        if ((changesShape && (model.size() < 5000 || nearRoot || structural % largeTreeCheckEvery == 0)) ||
            (model.size() < 1000 && op % 7 == 0)) {
            ASSERT_TRUE(shapeIsSound(tree, model))
                << "after " << (isInsert ? "inserting " : "removing ") << show(key) << " (operation " << op << ")";
        }
    };
    for (const Phase& phase : phases) {
        // A phase ends after ops operations or as soon as the model leaves its size window.
        for (std::size_t n = 0; n < phase.ops && model.size() < phase.stopAbove && model.size() >= phase.stopBelow; ++n) {
            const bool isInsert = static_cast<int>(rng() % 100) < phase.insertPercent;
            K key = universe[rng() % phase.universe];
            if (!isInsert && !model.empty() && rng() % 2 == 0) {
                // Half of the removals aim at a present key, so that the tree really shrinks.
                auto present = model.lower_bound(key);
                // The first present key at or after the drawn one, wrapping to the smallest when
                // none follows.
                key = (present == model.end() ? model.begin() : present)->first;
            }
            // ASSERT inside the lambda returns only from the lambda, so ASSERT_NO_FATAL_FAILURE is
            // needed to end the test too.
            ASSERT_NO_FATAL_FAILURE(apply(key, isInsert));
        }
        ASSERT_TRUE(shapeIsSound(tree, model));
        if (phase.drain) {
            std::vector<K> left;
            for (const auto& entry : model) left.push_back(entry.first);
            // Removing the rest in random order exercises repairs anywhere in the tree, not only
            // at its right edge.
            std::shuffle(left.begin(), left.end(), rng);
            for (const K& key : left) ASSERT_NO_FATAL_FAILURE(apply(key, false));
            ASSERT_TRUE(shapeIsSound(tree, model));
            // A drained tree must be back to a single empty leaf as its root.
            EXPECT_TRUE(tree.root_node()->is_leaf);
            EXPECT_TRUE(tree.root_node()->keys.empty());
        }
    }
    // Without a third level, the internal-node borrows and merges would never run.
    EXPECT_GE(maxHeight, 3u) << "the run must reach internal nodes below the root";
    // Guards against a seed or phase setting that would leave too few splits, borrows and merges
    // to be a real test.
    EXPECT_GT(structural, 500u);
}

TEST(BPlusTreeOrder, StringKeysCompareAsUnsignedBytes) {
    Tree<std::string> tree;
    // Listed in the expected order: the empty string first, a prefix before its extensions, "10"
    // before "9", and bytes 0x80 and above after 0x7f as unsigned bytes.
    const std::vector<std::string> inOrder = {"", std::string(1, '\0'), "10", "9", "a", "ab", "abc", "b", "\x7f", "\x80", "\xff"};
    // Inserted from last to first, so the tree has to reorder every key.
    for (auto it = inOrder.rbegin(); it != inOrder.rend(); ++it) tree.insert(*it, valueOf(0));
    std::vector<std::string> walked;
    tree.walk_leaf_chain([&](const auto& keys, const auto&) { walked.insert(walked.end(), keys.begin(), keys.end()); });
    EXPECT_EQ(walked, inOrder);
}

// A long-keyed tree with its model; key k carries the value k.
struct Builder {
    // Keys 0 .. n - 1 in ascending order: leaf j ends up holding 100j .. 100j + 99.
    void fill(long n) {
        // Ascending inserts only ever append to the last leaf, so each split leaves 100 keys
        // behind and every finished leaf keeps exactly 100.
        for (long k = 0; k < n; ++k) add(k);
    }
    void add(long k) {
        tree.insert(k, valueOf(k));
        model[k] = k;
    }
    void drop(long k) {
        tree.remove(k);
        model.erase(k);
    }
    // Removes the last keys of a leaf until it holds `size`; the leaf may be merged away.
    void shrinkTo(const Node<long>* leaf, std::size_t size) {
        // The keys are copied first, because drop may merge the leaf away and free it while the
        // loop is still running.
        const std::vector<long> last(leaf->keys.begin() + static_cast<long>(size), leaf->keys.end());
        // Largest first, so each removal shrinks the leaf by one key from its end.
        for (auto k = last.rbegin(); k != last.rend(); ++k) drop(*k);
    }
    const Node<long>* root() const { return tree.root_node(); }

    Tree<long> tree;
    std::map<long, long> model;
};

// at() throws on a child index past the end instead of reading out of bounds.
const Node<long>* child(const Node<long>* n, std::size_t i) { return n->children.at(i).get(); }

// The test bodies use Builder's tree, model and helpers directly.
class Shapes : public testing::Test, protected Builder {};

TEST_F(Shapes, EmptyTreeWalksOneEmptyLeaf) {
    // Even an empty tree has one leaf for the walk to visit.
    EXPECT_EQ(leafSizes(tree), std::vector<std::size_t>{0});
    // Removing from an empty tree is a no-op.
    tree.remove(5);
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(Shapes, TwoHundredthKeySplitsTheRootLeafIntoHalves) {
    // At 199 keys the root leaf is still below the split size.
    fill(199);
    EXPECT_TRUE(root()->is_leaf);
    add(199);
    ASSERT_FALSE(root()->is_leaf);
    EXPECT_EQ(root()->keys, std::vector<long>{100}) << "the separator is the right leaf's first key";
    EXPECT_EQ(leafSizes(tree), (std::vector<std::size_t>{100, 100}));
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// A key equal to a separator is found in the right subtree, and removing it leaves the separator
// as it was, which still bounds the right leaf correctly.
TEST_F(Shapes, KeyEqualToASeparatorLivesOnTheRight) {
    fill(200);
    const Node<long>* right = child(root(), 1);
    EXPECT_EQ(tree.find_leaf(100), right);
    drop(100);
    EXPECT_EQ(right->keys.front(), 101);
    EXPECT_EQ(root()->keys, std::vector<long>{100}) << "a removal of a leaf key leaves the separator";
    add(100);
    EXPECT_EQ(right->keys.front(), 100);
    // Reinserting 100 goes back to the right leaf, so the left one keeps its 100 keys.
    EXPECT_EQ(child(root(), 0)->keys.size(), 100u);
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(Shapes, PresentKeyIsReplacedAndAbsentKeyRemovalChangesNothing) {
    fill(300);
    // Inserting a present key replaces its value without adding a slot; the shape check then finds
    // -7 under 150.
    tree.insert(150, valueOf(-7));
    model[150] = -7;
    // Keys above and below every stored key are absent, and removing them changes nothing.
    tree.remove(1000);
    tree.remove(-1);
    EXPECT_EQ(leafSizes(tree), (std::vector<std::size_t>{100, 100, 100}));
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(Shapes, AscendingInsertsFillEveryLeafButTheLastWithExactlyHundred) {
    // 499 leaves of 100 hold 49,900 keys, and the 150 keys left over sit in a last leaf that never
    // reached 200.
    fill(50'050);
    const auto sizes = leafSizes(tree);
    ASSERT_EQ(sizes.size(), 500u);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](std::size_t s) { return s == 100; }));
    EXPECT_EQ(sizes.back(), 150u);
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(Shapes, InternalNodeOfTwoHundredSplitsIntoHundredAndNinetyNine) {
    // Leaf j holds 100j .. 100j + 99; the root gains a separator per leaf split and reaches
    // 200 separators with the 201st leaf, at 20,100 keys.
    fill(20'099);
    ASSERT_EQ(height(tree), 2u);
    // 20,099 keys fill 200 leaves, the last with 199 keys, so the root holds 199 separators: 100,
    // 200, ... 19,900.
    EXPECT_EQ(root()->keys.size(), 199u);
    // The last leaf reaches 200 and splits, which gives the root its 200th separator, 20,000, and
    // makes it split too: the first 100 separators (100 .. 10,000) stay left, the 101st (10,100)
    // moves up, and the last 99 (10,200 .. 20,000) go right.
    add(20'099);
    ASSERT_EQ(height(tree), 3u);
    EXPECT_EQ(root()->keys, std::vector<long>{10'100}) << "the middle separator moves up";
    const Node<long>* left = child(root(), 0);
    const Node<long>* right = child(root(), 1);
    EXPECT_EQ(left->keys.size(), 100u);
    EXPECT_EQ(left->children.size(), 101u);
    EXPECT_EQ(left->keys.back(), 10'000);
    EXPECT_EQ(right->keys.size(), 99u);
    EXPECT_EQ(right->children.size(), 100u);
    EXPECT_EQ(right->keys.front(), 10'200) << "the moved-up separator is in neither half";
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// The root leaf is exempt from the minimum size, so it shrinks to empty without any repair.
TEST_F(Shapes, SingleLeafRootNeverRepairsAndMayEmpty) {
    fill(150);
    for (long k = 0; k < 150; ++k) drop(k);
    EXPECT_TRUE(root()->is_leaf);
    EXPECT_EQ(leafSizes(tree), std::vector<std::size_t>{0});
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// Three leaves of 100 keys under one root: [0..99] [100..199] [200..299], separators 100 and 200.
class ThreeLeaves : public Shapes {
protected:
    // Fails the setup if the ascending fill did not give three leaves of 100.
    void SetUp() override {
        fill(300);
        ASSERT_EQ(leafSizes(tree), (std::vector<std::size_t>{100, 100, 100}));
    }
    const Node<long>* leaf(std::size_t i) const { return child(root(), i); }
};

// Leaf 1 at 99 keys is still legal; at 98 it underflows, and the left leaf, with 100 keys, lends
// its last key 99, which becomes the new separator.
TEST_F(ThreeLeaves, UnderflowBorrowsFromTheLeftFirst) {
    drop(150);
    EXPECT_EQ(leafSizes(tree), (std::vector<std::size_t>{100, 99, 100})) << "99 keys need no repair";
    drop(151);
    EXPECT_EQ(leafSizes(tree), (std::vector<std::size_t>{99, 99, 100}));
    EXPECT_EQ(leaf(1)->keys.front(), 99);
    EXPECT_EQ(root()->keys, (std::vector<long>{99, 200}));
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// With leaf 0 at 99, it cannot lend without underflowing itself, so leaf 1 takes 200 from the
// right leaf and the separator becomes 201, the right leaf's new first key.
TEST_F(ThreeLeaves, UnderflowBorrowsFromTheRightWhenTheLeftIsSmall) {
    shrinkTo(leaf(0), 99);
    drop(150);
    drop(151);
    EXPECT_EQ(leafSizes(tree), (std::vector<std::size_t>{99, 99, 99}));
    EXPECT_EQ(leaf(1)->keys.back(), 200);
    EXPECT_EQ(root()->keys, (std::vector<long>{100, 201}));
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST(Merge, GoesIntoTheLeftSiblingWhenThereIsOne) {
    // Three leaves of 99 keys but the underflowing one, which loses two keys.
    struct Case {
        std::size_t underflowing;
        std::vector<std::size_t> sizesAfter;
        std::vector<long> separatorsAfter;
    };
    // The underflowing leaf drops to 98 while its neighbours hold 99, so no sibling can lend and
    // the two merge into 197 keys. Leaves 1 and 2 merge into their left neighbour; leaf 0 has
    // none, so leaf 1 merges into it. The separator of the merged pair disappears.
    for (const Case& c : {Case{1, {197, 99}, {200}}, Case{2, {99, 197}, {100}}, Case{0, {197, 99}, {200}}}) {
        SCOPED_TRACE("underflow in leaf " + std::to_string(c.underflowing));
        Builder b;
        b.fill(300);
        for (std::size_t i = 0; i < 3; ++i) b.shrinkTo(child(b.root(), i), i == c.underflowing ? 100 : 99);
        // The node that survives the merge is taken before the removals, so the check below
        // compares node identity, not only contents.
        const Node<long>* survivor = child(b.root(), c.underflowing == 0 ? 0 : c.underflowing - 1);
        // Both removals take the leaf's smallest key, looked up again each time.
        b.drop(child(b.root(), c.underflowing)->keys.front());
        b.drop(child(b.root(), c.underflowing)->keys.front());
        EXPECT_EQ(leafSizes(b.tree), c.sizesAfter);
        EXPECT_EQ(b.root()->keys, c.separatorsAfter);
        EXPECT_EQ(child(b.root(), c.underflowing == 0 ? 0 : c.underflowing - 1), survivor);
        EXPECT_TRUE(shapeIsSound(b.tree, b.model));
    }
}

TEST_F(Shapes, MergeOfTheRootsLastTwoChildrenCollapsesTheRoot) {
    fill(200);
    const Node<long>* left = child(root(), 0);
    // Leaf 1 at 99 cannot lend, so once leaf 0 falls to 98 the two leaves merge.
    shrinkTo(child(root(), 1), 99);
    drop(0);
    drop(1);
    // The root is left with a single child, so that child replaces it and becomes a leaf root with
    // no parent and no next link.
    EXPECT_EQ(root(), left) << "the merged leaf becomes the root";
    EXPECT_TRUE(root()->is_leaf);
    EXPECT_EQ(root()->parent, nullptr);
    EXPECT_EQ(root()->next, nullptr);
    EXPECT_EQ(leafSizes(tree), std::vector<std::size_t>{197});
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// Three levels: root [10100] over internal nodes of 100 and 99 separators over leaves of 100.
class ThreeLevels : public Shapes {
protected:
    void SetUp() override {
        // 20,100 keys give the shape traced in the test of the internal split above.
        fill(20'100);
        ASSERT_EQ(height(tree), 3u);
    }
    const Node<long>* inner(std::size_t i) const { return child(root(), i); }
    // Merges the last two leaves under an internal node, which loses one separator.
    void mergeLastLeavesUnder(const Node<long>* internal) {
        // The second-to-last leaf is brought to 99 first, so when the last falls to 98 it cannot
        // borrow and must merge; shrinkTo copies the last leaf's keys before that leaf disappears.
        const std::size_t n = internal->children.size();
        shrinkTo(child(internal, n - 2), 99);
        const Node<long>* last = child(internal, n - 1);
        shrinkTo(last, 98);
    }
};

TEST_F(ThreeLevels, InternalUnderflowBorrowsFromTheLeftSibling) {
    // The right internal node holds 99 separators, so losing one leaf leaves it at 98 and
    // underflowing.
    const Node<long>* right = inner(1);
    // The left node's last child, which the borrow should hand over.
    const Node<long>* movingChild = inner(0)->children.back().get();
    mergeLastLeavesUnder(right);
    ASSERT_EQ(height(tree), 3u);
    EXPECT_EQ(inner(0)->keys.size(), 99u);
    EXPECT_EQ(right->keys.size(), 99u);
    // Through the root, the separator 10,100 comes down as the right node's first key, the left
    // node's last child moves over with its parent link updated, and the left node's last
    // separator 10,000 goes up.
    EXPECT_EQ(right->keys.front(), 10'100) << "the root's separator moves down";
    EXPECT_EQ(right->children.front().get(), movingChild);
    EXPECT_EQ(movingChild->parent, right);
    EXPECT_EQ(root()->keys, std::vector<long>{10'000}) << "the left sibling's last separator moves up";
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(ThreeLevels, InternalUnderflowBorrowsFromTheRightSibling) {
    // Two more leaves give the right internal node 101 separators, enough to lend one and keep
    // 100.
    for (long k = 20'100; k < 20'300; ++k) add(k);  // two more leaves under the right node
    ASSERT_EQ(inner(1)->keys.size(), 101u);
    const Node<long>* movingChild = inner(1)->children.front().get();
    // The first merge takes the left node from 100 separators to 99, the second to 98; it has no
    // left sibling, so it borrows from the right.
    mergeLastLeavesUnder(inner(0));
    mergeLastLeavesUnder(inner(0));
    ASSERT_EQ(height(tree), 3u);
    EXPECT_EQ(inner(0)->keys.size(), 99u);
    // The root's separator 10,100 comes down to the end of the left node, and the right node's
    // first separator 10,200 goes up in its place.
    EXPECT_EQ(inner(0)->keys.back(), 10'100);
    EXPECT_EQ(inner(0)->children.back().get(), movingChild);
    EXPECT_EQ(movingChild->parent, inner(0));
    EXPECT_EQ(inner(1)->keys.size(), 100u);
    EXPECT_EQ(root()->keys, std::vector<long>{10'200});
    EXPECT_TRUE(shapeIsSound(tree, model));
}

TEST_F(ThreeLevels, LeafMergeCascadesIntoAnInternalMergeAndARootCollapse) {
    // Neither internal node can lend after this, since both end at 99 separators.
    mergeLastLeavesUnder(inner(0));  // left internal node: 99 separators, still sound
    const Node<long>* left = inner(0);
    ASSERT_EQ(left->keys.size(), 99u);
    ASSERT_EQ(height(tree), 3u);
    // At 98 with a sibling of 99 the right node merges into the left one, taking down the root's
    // only separator, so the root empties and the left node replaces it.
    mergeLastLeavesUnder(inner(1));  // right internal node drops to 98 and merges into the left
    EXPECT_EQ(height(tree), 2u);
    EXPECT_EQ(root(), left);
    EXPECT_EQ(root()->parent, nullptr);
    // 99 separators of the left node, the one from the root, and 98 of the right node: 198 in all.
    EXPECT_EQ(root()->keys.size(), 99u + 1 + 98);
    EXPECT_TRUE(shapeIsSound(tree, model));
}

// A statistics walk on its own thread beside a writer: every walk is strictly ascending and sees
// every key that no writer touches, whatever splits and merges run meanwhile.
template <typename K>
class WalkBesideWriter : public testing::Test {};
TYPED_TEST_SUITE(WalkBesideWriter, KeyKinds);

TYPED_TEST(WalkBesideWriter, SeesSortedCompleteChains) {
    using K = TypeParam;
    // String keys are padded with zeros to 8 digits, so string order matches numeric order: 42
    // becomes "00000042".
    auto keyOf = [](long n) {
        if constexpr (std::is_same_v<K, long>) return n;
        else {
            std::string s = std::to_string(n);
            return std::string(8 - s.size(), '0') + s;
        }
    };
    Tree<K> tree;
    constexpr long range = 12'000;
    // The even keys are inserted before the walker starts and never touched by the writer.
    for (long n = 0; n < range; n += 2) tree.insert(keyOf(n), valueOf(n));  // even keys stay
    const std::size_t steady = range / 2;

    std::atomic<bool> done{false};
    std::atomic<long> walks{0};
    std::string problem;
    std::thread walker([&] {
        // Keeps walking until the writer is done, but always completes at least one walk even if
        // the writer finishes first.
        while (!done.load() || walks.load() == 0) {
            std::size_t evens = 0, total = 0;
            bool sorted = true;
            K previous{};
            tree.walk_leaf_chain([&](const std::vector<K>& keys, const std::vector<IndexNode>& values) {
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    // The comparison crosses leaf boundaries, so a chain that repeats or skips
                    // back between leaves is caught.
                    if (total++ > 0 && !(previous < keys[i])) sorted = false;
                    previous = keys[i];
                    // valueOf(n) stored n, so an even recordOffset marks a steady key.
                    evens += values[i].recordOffset % 2 == 0;
                }
            });
            K smallest{}, largest{};
            const bool ends = tree.end_keys(smallest, largest);
            // Key 0 is always present and nothing lies below it; the largest key is at least range
            // - 2, since the odd key range - 1 may also be present.
            if (problem.empty() && (!ends || smallest != keyOf(0) || largest < keyOf(range - 2)))
                problem = "the end keys were not the steady ones";
            // Only the walker writes problem, and it is read after join, so the first problem
            // found is the one reported.
            if (problem.empty() && !sorted) problem = "a walk was not ascending";
            if (problem.empty() && evens != steady) problem = "a walk saw " + std::to_string(evens) + " steady keys";
            walks.fetch_add(1);
        }
    });

    // Rounds of filling in the odd keys and taking them out again, for at most about a second.
    std::mt19937_64 rng(7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    long ops = 0;
    bool late = false;
    auto more = [&] {
        // The clock is read only every 64 operations; once the deadline has passed, every loop
        // below stops.
        if (!late && (++ops & 63) == 0) late = std::chrono::steady_clock::now() >= deadline;
        return !late;
    };
    for (int round = 0; round < 20 && more(); ++round) {
        for (long n = 1; n < range && more(); n += 2) tree.insert(keyOf(n), valueOf(n));
        // Random odd keys, some already gone, are removed between the fill and the full removal,
        // which changes where splits and merges happen.
        for (long i = 0; i < range / 4 && more(); ++i) tree.remove(keyOf(static_cast<long>(rng() % (range / 2)) * 2 + 1));
        for (long n = 1; n < range && more(); n += 2) tree.remove(keyOf(n));
    }
    done.store(true);
    walker.join();
    EXPECT_EQ(problem, "");
    EXPECT_GT(walks.load(), 0);
    // After the join, the odd keys left over are removed on this thread alone, so the tree must
    // hold exactly the even keys.
    for (long n = 1; n < range; n += 2) tree.remove(keyOf(n));
    std::map<K, long> model;
    for (long n = 0; n < range; n += 2) model[keyOf(n)] = n;
    EXPECT_TRUE(shapeIsSound(tree, model));
}

class Registry : public testing::Test {
protected:
    // dbBtrees is global, so each test clears it to keep entries from reaching the next test.
    void TearDown() override { dbBtrees.clear(); }
};

TEST_F(Registry, MissingLevelMeansNoIndex) {
    EXPECT_TRUE(dbBtrees.empty());
    auto ids = std::make_shared<LongIndexTree>();
    auto names = std::make_shared<StringIndexTree>();
    // The registry nests database, table and column; each entry pairs a tree, held in a variant,
    // with an int.
    dbBtrees["shop"]["users"]["id"] = {ids, 3};
    dbBtrees["shop"]["users"]["name"] = {names, 3};
    // A table entry with no columns.
    dbBtrees["shop"]["empty"];

    struct Case {
        const char *database, *table, *column;
        bool found;
    };
    for (const Case& c : {Case{"shop", "users", "id", true}, Case{"shop", "users", "name", true},
                          Case{"shop", "users", "age", false}, Case{"shop", "orders", "id", false},
                          Case{"shop", "empty", "id", false}, Case{"other", "users", "id", false},
                          Case{"", "users", "id", false}}) {
        SCOPED_TRACE(std::string(c.database) + "." + c.table + "." + c.column);
        // A name missing at any level of the nesting means no index, including an empty database
        // name.
        EXPECT_EQ(findColumnIndex(c.database, c.table, c.column) != nullptr, c.found);
    }
    EXPECT_EQ(findTableIndexes("shop", "users")->size(), 2u);
    // An existing table with no columns still returns its (empty) map rather than null.
    EXPECT_NE(findTableIndexes("shop", "empty"), nullptr);
    EXPECT_EQ(findTableIndexes("shop", "orders"), nullptr);
    EXPECT_EQ(findTableIndexes("other", "users"), nullptr);

    IndexEntry* name = findColumnIndex("shop", "users", "name");
    // Alternative 0 of the variant holds a LongIndexTree and alternative 1 a StringIndexTree, the
    // same pointers that were stored.
    ASSERT_EQ(name->first.index(), 1u);
    EXPECT_EQ(std::get<1>(name->first), names);
    EXPECT_EQ(name->second, 3);
    EXPECT_EQ(std::get<0>(findColumnIndex("shop", "users", "id")->first), ids);
}

TEST_F(Registry, ReplacingAnEntryReleasesTheOldTree) {
    auto placeholder = std::make_shared<LongIndexTree>();
    // The weak_ptr tells whether the first tree is still owned by anyone once it has been
    // replaced.
    std::weak_ptr<LongIndexTree> watch = placeholder;
    dbBtrees["db"]["t"]["name"] = {std::move(placeholder), 0};
    dbBtrees["db"]["t"]["name"] = {std::make_shared<StringIndexTree>(), 2};
    // The entry held the only owner, since placeholder was moved into it, so overwriting the entry
    // destroys the old tree.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(findColumnIndex("db", "t", "name")->first.index(), 1u);
}

}  // namespace
