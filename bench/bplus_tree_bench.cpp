// The index tree against std::map on the same work, in one run: 1M inserts of integer keys in
// ascending and in random order, 1M removals of string keys in random order, and one walk over
// 1M keys. Prints each map/tree time ratio at the end (above 1 means the tree is faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "storage/bplus_tree.h"

namespace {

constexpr long keyCount = 1'000'000;

template <typename K>
using Tree = BPlusTree<K, IndexNode>;
template <typename K>
using Map = std::map<K, IndexNode>;

template <typename K>
void put(Tree<K>& tree, const K& key, const IndexNode& value) { tree.insert(key, value); }
template <typename K>
void put(Map<K>& map, const K& key, const IndexNode& value) { map.insert_or_assign(key, value); }
template <typename K>
void take(Tree<K>& tree, const K& key) { tree.remove(key); }
template <typename K>
void take(Map<K>& map, const K& key) { map.erase(key); }

// Walks the tree's leaves in chain order and sums each leaf's keys, ignoring the values; for the
// keys 1 to 1,000,000 the sum is 500,000,500,000.
long sumKeys(const Tree<long>& tree) {
    long sum = 0;
    tree.walk_leaf_chain([&](const std::vector<long>& keys, const std::vector<IndexNode>&) {
        for (long k : keys) sum += k;
    });
    return sum;
}
long sumKeys(const Map<long>& map) {
    long sum = 0;
    for (const auto& entry : map) sum += entry.first;
    return sum;
}

const std::vector<long>& ascendingKeys() {
    // Built once on first use and shared by every case that asks for it, so building the keys is
    // never timed again.
    static const std::vector<long> keys = [] {
        std::vector<long> k(keyCount);
        std::iota(k.begin(), k.end(), 1);
        return k;
    }();
    return keys;
}

const std::vector<long>& randomKeys() {
    static const std::vector<long> keys = [] {
        std::vector<long> k = ascendingKeys();
        // The fixed seed gives the same order on every run and to both containers, so their times
        // compare the same work.
        std::shuffle(k.begin(), k.end(), std::mt19937_64(1));
        return k;
    }();
    return keys;
}

// Unique-column values: 12-digit texts in random order (short enough to stay inside the string).
const std::vector<std::string>& randomTexts() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        k.reserve(keyCount);
        for (long n : randomKeys()) {
            // As 1,000,000,007 is prime and every n is below it, distinct n give distinct texts; n
            // = 1 gives "7919", padded to "000000007919". A remainder has at most 10 digits, so
            // the padding is at least 2 zeros.
            std::string s = std::to_string(n * 7919 % 1'000'000'007);
            k.push_back(std::string(12 - s.size(), '0') + s);
        }
        return k;
    }();
    return keys;
}

template <typename Container, typename K>
void fill(Container& c, const std::vector<K>& keys) {
    long n = 0;
    // The first field counts 1, 2, 3 in key order; the second keeps only the low 16 bits of the
    // same count, so 65,537 gives 1.
    for (const K& k : keys) put(c, k, IndexNode{++n, static_cast<std::uint16_t>(n)});
}

// Times work on a fresh container per iteration; filling it with prefill beforehand and
// destroying it afterwards are not timed.
template <typename Container, typename K, typename Work>
void onFreshContainers(benchmark::State& state, const std::vector<K>& prefill, Work work) {
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that reset can destroy it while timing is paused; otherwise freeing a
        // million entries would fall inside the next timed stretch.
        auto c = std::make_unique<Container>();
        fill(*c, prefill);
        state.ResumeTiming();
        work(*c);
        benchmark::DoNotOptimize(c.get());
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
    // Each iteration handles keyCount keys, so items per second counts keys, not iterations.
    state.SetItemsProcessed(state.iterations() * keyCount);
}

template <typename Container>
void insertAll(benchmark::State& state, const std::vector<long>& keys) {
    // With an empty prefill, every timed step is an insert into a container that starts empty.
    onFreshContainers<Container>(state, std::vector<long>{}, [&](Container& c) { fill(c, keys); });
}

template <typename Container>
void removeAllTexts(benchmark::State& state) {
    const auto& keys = randomTexts();
    std::vector<std::string> order = keys;
    // A second seed makes the removal order differ from the prefill order, so removals do not
    // follow the order the keys went in.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
    onFreshContainers<Container>(state, keys, [&](Container& c) {
        for (const std::string& k : order) take(c, k);
    });
}

template <typename Container>
void walkAll(benchmark::State& state) {
    // The walk only reads, so one container, filled once outside the timed loop, serves every
    // iteration.
    Container c;
    fill(c, randomKeys());
    for (auto _ : state) benchmark::DoNotOptimize(sumKeys(c));
    state.SetItemsProcessed(state.iterations() * keyCount);
}

struct Workload {
    const char* name;
    void (*tree)(benchmark::State&);
    void (*map)(benchmark::State&);
};

const Workload workloads[] = {
    {"insert_ascending_long", [](benchmark::State& s) { insertAll<Tree<long>>(s, ascendingKeys()); },
     [](benchmark::State& s) { insertAll<Map<long>>(s, ascendingKeys()); }},
    {"insert_random_long", [](benchmark::State& s) { insertAll<Tree<long>>(s, randomKeys()); },
     [](benchmark::State& s) { insertAll<Map<long>>(s, randomKeys()); }},
    {"remove_random_string", removeAllTexts<Tree<std::string>>, removeAllTexts<Map<std::string>>},
    {"walk_long", walkAll<Tree<long>>, walkAll<Map<long>>},
};

// Keeps each run's time per iteration beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Seconds per iteration, keyed by the full run name; printRatios multiplies it by 1e3
            // to print milliseconds.
            if (!run.error_occurred) times_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\n%-24s %12s %12s %10s\n", "case (1M keys)", "tree ms", "std::map ms", "ratio");
        for (const Workload& w : workloads) {
            auto tree = times_.find(std::string(w.name) + "/BPlusTree");
            auto map = times_.find(std::string(w.name) + "/std::map");
            // A case that failed or was left out by a filter lacks one of the two times and gets
            // no line.
            if (tree == times_.end() || map == times_.end()) continue;
            // With the tree at 80 ms and the map at 120 ms, the ratio prints as 1.50.
            std::printf("%-24s %12.1f %12.1f %10.2f\n", w.name, tree->second * 1e3, map->second * 1e3,
                        map->second / tree->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Workload& w : workloads) {
        // These names must end in "/BPlusTree" and "/std::map", the exact suffixes printRatios
        // looks up.
        benchmark::RegisterBenchmark((std::string(w.name) + "/BPlusTree").c_str(), w.tree)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(w.name) + "/std::map").c_str(), w.map)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    // Arguments the library does not recognise end the run with status 1 before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
