/*
 * Tests the fixed array of per-symbol slots: their state at load, their cache-line placement, the
 * 256-value column rings, and how publishLayout replaces a slot's frame layout. The last two tests
 * run a parser thread that takes layout() snapshots while the main thread keeps republishing. They
 * check that each snapshot stays within bounds and is never a mix of two publishes. Each stress
 * loop ends only once the writer has done kStressRounds rounds and the parser has read that many
 * times, so neither side finishes before the other has done real work. Tests use slots 7, 9 and
 * 11, so each starts from a slot of its own.
 */
#include "tick/symbol_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Layouts a stress test publishes under a reading parser; fewer under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr int kStressRounds = 20'000;
#else
constexpr int kStressRounds = 200'000;
#endif

// True when the address is a multiple of 64, the cache-line size these tests assume.
bool onOwnLine(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(SymbolSlots, EverySlotIsEmptyAtLoad) {
    ASSERT_EQ(HFT::symbolAccessArray.size(), 100u);
    for (const HFT::TableColumn& slot : HFT::symbolAccessArray) {
        // Traces the slot's index, so a failure names which of the 100 slots was wrong.
        SCOPED_TRACE(&slot - HFT::symbolAccessArray.data());
        EXPECT_EQ(slot.symbol.load(), -1);
        EXPECT_EQ(slot.ticks.load(), -1);
        EXPECT_EQ(slot.tickCounter, 0);
        EXPECT_EQ(slot.columnCount.load(), 0);
        EXPECT_EQ(slot.hasTop.load(), 0);
        EXPECT_EQ(slot.indicatorCount.load(), 0);
        EXPECT_EQ(slot.strategyCount.load(), 0);
        EXPECT_FALSE(slot.layout().used);
        for (const auto& word : slot.top) EXPECT_EQ(word.load(), 0);
        for (std::int64_t p : slot.precision) EXPECT_EQ(p, 0);
        for (int i = 0; i < HFT::kEntries; ++i) {
            const auto& ind = slot.indicators[i];
            const auto& str = slot.strategies[i];
            EXPECT_TRUE(ind.state == -1 && !ind.object && !ind.run && !ind.get_result);
            EXPECT_TRUE(str.state == -1 && !str.object && !str.run && !str.get_result);
        }
        for (const ColumnRing& ring : slot.columns) {
            EXPECT_EQ(ring.head, 0);
            EXPECT_EQ(ring.latest(), 0) << "a column without values reads 0";
            for (std::int64_t v : ring.values) ASSERT_EQ(v, 0);
        }
        EXPECT_EQ(slot.bookSymbol, Book::Symbol{});
        EXPECT_TRUE(slot.marketData.books.empty() && slot.marketData.adapters.empty());
        EXPECT_TRUE(slot.indicatorSlots.empty() && slot.strategySlots.empty() && slot.strategyNames.empty());
    }
}

TEST(SymbolSlots, SlotsEntriesAndRingsStartOnCacheLinesOfTheirOwn) {
    for (const HFT::TableColumn& slot : HFT::symbolAccessArray) {
        EXPECT_TRUE(onOwnLine(&slot));
        // Entry 1 is checked as well as the slot start, so an entry size other than 64 bytes would
        // show here; the sizeof checks below pin it.
        EXPECT_TRUE(onOwnLine(&slot.indicators[1]) && onOwnLine(&slot.strategies[1]));
        for (const ColumnRing& ring : slot.columns) EXPECT_TRUE(onOwnLine(&ring));
    }
    EXPECT_EQ(sizeof(FastIndicators::IndicatorEntry), 64u);
    EXPECT_EQ(sizeof(FastStrategy::StrategyEntry), 64u);
}

TEST(SymbolSlots, RingKeepsTheLast256ValuesAndWraps) {
    ColumnRing ring;
    for (std::int64_t v = 1; v <= 300; ++v) ring.append(v);
    // 300 appends into 256 places wrap once: head is 300 mod 256 = 44, the place the next value
    // goes.
    EXPECT_EQ(ring.head, 44);
    EXPECT_EQ(ring.latest(), 300);
    EXPECT_EQ(ring.back(1), 299);
    // back(k) reads k values before the latest, so back(255) is 300 - 255 = 45.
    EXPECT_EQ(ring.back(255), 45) << "the oldest value kept";
    for (std::int64_t v : ring.values) EXPECT_GE(v, 45) << "value 44, 256 appends back, is gone";
}

TEST(SymbolSlots, LayoutIsPublishedAndAReLayoutKeepsWhatIsAttached) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[7];
    // Three precisions give three columns, and true asks for the top words.
    slot.publishLayout(7, std::vector<std::int64_t>{2, 4, 8}, true);
    EXPECT_EQ(slot.symbol.load(), 7);
    EXPECT_EQ(slot.layout().columns, 3);
    EXPECT_TRUE(slot.layout().hasTop);
    for (const auto& word : slot.top) EXPECT_EQ(word.load(), -1) << "until the first frame";
    EXPECT_EQ(slot.precision[2], 8);

    // An indicator entry, a ring value and a tick setting are attached, then the slot is re-laid
    // out with one column and no top, to show which parts publishLayout resets.
    slot.indicators[0] = {1, &slot, nullptr, nullptr};
    slot.indicatorCount.store(1);
    slot.columns[0].append(42);
    slot.ticks = 5;
    slot.publishLayout(7, std::vector<std::int64_t>{1}, false);
    EXPECT_EQ(slot.layout().columns, 1);
    EXPECT_FALSE(slot.layout().hasTop);
    // Precisions past the new column count are cleared, while entries, ring contents and ticks
    // stay as they were.
    EXPECT_EQ(slot.precision[2], 0);
    EXPECT_EQ(slot.indicatorCount.load(), 1);
    EXPECT_EQ(slot.indicators[0].object, &slot);
    EXPECT_EQ(slot.columns[0].latest(), 42);
    EXPECT_EQ(slot.ticks.load(), 5);

    // Seventeen columns exceed the 16 rings a slot holds, so publishLayout throws length_error.
    EXPECT_THROW(slot.publishLayout(7, std::vector<std::int64_t>(17, 0), true), std::length_error);
    EXPECT_EQ(slot.layout().columns, 1) << "a refused layout changes nothing";
    EXPECT_FALSE(slot.layout().hasTop);
}

// A statement re-lays out a slot and attaches entries while the packet parser applies frames
// to it: the parser never reaches past 16 rings or 4 top words, and never sees an entry that
// its count covers before the entry is whole (ThreadSanitizer watches the rest).
TEST(SymbolSlots, ReLayoutWhileTheParserReadsTheSlot) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[9];
    slot.publishLayout(9, std::vector<std::int64_t>(2, 0), false);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> runs{0}, parsed{0};

    std::thread parser([&] {
        std::int64_t frames = 0, bad = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const HFT::FrameLayout layout = slot.layout();
            if (!layout.used) continue;
            // A snapshot claiming more than kMaxColumns would make the append loop below reach
            // past the rings.
            if (layout.columns > HFT::kMaxColumns) ++bad;
            for (std::int32_t c = 0; c < layout.columns; ++c) slot.columns[c].append(frames);
            if (layout.hasTop)
                for (auto& word : slot.top) word.store(frames, std::memory_order_relaxed);
            // Acquire pairs with the writer's release store of the count, so every entry below it
            // must already carry state 1 and a run function.
            const std::int64_t n = slot.indicatorCount.load(std::memory_order_acquire);
            for (std::int64_t i = 0; i < n; ++i) {
                const auto& entry = slot.indicators[i];
                if (entry.state != 1 || entry.run == nullptr) ++bad;
                else entry.run(entry.object);
            }
            parsed.store(++frames, std::memory_order_relaxed);
        }
        EXPECT_EQ(bad, 0);
    });

    // Layouts of 16, 0, 3 and 9 columns are cycled, so the column count both grows and shrinks.
    const std::vector<std::int64_t> shapes[] = {std::vector<std::int64_t>(16, 1), {}, {1, 2, 3}, std::vector<std::int64_t>(9, 0)};
    for (int r = 0; r < kStressRounds || parsed.load(std::memory_order_relaxed) < kStressRounds; ++r) {
        // Top words are asked for on every third round against a four-round shape cycle, so the
        // column count and top flag change out of step.
        slot.publishLayout(9, shapes[r % 4], r % 3 == 0);
        const std::int64_t n = slot.indicatorCount.load(std::memory_order_relaxed);
        // Every 100th round appends one indicator, filling the entry before release-storing the
        // new count; the bound keeps that count below kEntries.
        if (r % 100 == 0 && n < HFT::kEntries - 1) {
            // The entry's run adds one to runs atomically, so a positive runs shows the parser
            // really called entries.
            slot.indicators[n] = {1, &runs, [](void* o) { static_cast<std::atomic<std::int64_t>*>(o)->fetch_add(1); }, nullptr};
            slot.indicatorCount.store(n + 1, std::memory_order_release);
        }
    }
    done = true;
    parser.join();
    EXPECT_GT(slot.indicatorCount.load(), 0);
    EXPECT_GT(runs.load(), 0);
}

// A table re-created on a used slot changes columnCount and hasTop while symbol stays set: a
// frame must see one layout whole, never the new count with the old TOP flag or the reverse.
TEST(SymbolSlots, AReLayoutOfAUsedSlotIsNeverSeenTorn) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[11];
    const std::vector<std::int64_t> wide(16, 1), narrow{1};
    slot.publishLayout(11, wide, true);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};

    std::thread parser([&] {
        std::int64_t torn = 0, n = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const HFT::FrameLayout layout = slot.layout();
            // Only the two published pairs, 16 columns with top or 1 column without, count as
            // whole; any other mix means the fields came from different publishes.
            const bool whole = layout.used && ((layout.columns == 16 && layout.hasTop) ||
                                               (layout.columns == 1 && !layout.hasTop));
            if (!whole) ++torn;
            reads.store(++n, std::memory_order_relaxed);
        }
        EXPECT_EQ(torn, 0);
    });
    for (int r = 0; r < kStressRounds || reads.load(std::memory_order_relaxed) < kStressRounds; ++r)
        slot.publishLayout(11, r % 2 == 0 ? narrow : wide, r % 2 != 0);
    done = true;
    parser.join();
}

}  // namespace
