#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "book/market_data_handler.h"
#include "book/order_book.h"

// The 100 symbol slots of the tick engine: slot n holds the HFT table of symbol id n.
//
// Two threads share a slot without a lock: statement handlers on the caller's thread change
// its layout and attach entries, the packet parser applies frames. Whatever the parser reads
// while a statement may change it is atomic: the layout fields are stored before symbol
// (release), an entry is written before the count that covers it is raised (release), and
// the parser reads them with acquire: the layout once per frame, each count afresh before
// every entry it covers, so an entry attached meanwhile runs in the same frame. The rings, the top words' values
// and tickCounter are the parser's alone; the name maps are the caller thread's alone.
// marketData has rules of its own (book/market_data_handler.h).

namespace FastIndicators {

// An attached indicator; the object belongs to its pool, the slot holds a copy of the entry.
struct alignas(64) IndicatorEntry {
    std::int64_t state = -1;  // -1 empty, 1 filled
    void* object = nullptr;
    void (*run)(void*) = nullptr;  // once per accepted frame
    std::int64_t (*get_result)(void*) = nullptr;
};

}  // namespace FastIndicators

namespace FastStrategy {

struct alignas(64) StrategyEntry {
    std::int64_t state = -1;  // -1 empty, 1 filled
    void* object = nullptr;
    void (*run)(void*) = nullptr;  // never called by the packet parser
    bool (*get_result)(void*) = nullptr;  // once per accepted frame
};

}  // namespace FastStrategy

// The latest 256 values of one column. Written by the packet parser only.
struct alignas(64) ColumnRing {
    std::int64_t head = 0;  // index of the next write
    std::int64_t values[256] = {};

    void append(std::int64_t v) {
        values[head] = v;
        head = (head + 1) & 255;
    }
    // k appends back, 0 <= k <= 255; 0 before the first append.
    std::int64_t back(std::int64_t k) const { return values[(head - 1 - k) & 255]; }
    std::int64_t latest() const { return back(0); }
};

namespace HFT {

constexpr int kSymbolSlots = 100;
constexpr int kMaxColumns = 16;
constexpr int kTopWords = 4;
constexpr int kEntries = 128;

// A slot's layout as the packet parser sees it for one frame.
struct FrameLayout {
    bool used;             // a table occupies the slot
    std::int32_t columns;  // 0 to 16
    bool hasTop;
};

struct alignas(64) TableColumn {
    std::int64_t precision[kMaxColumns] = {};  // not read on the tick path
    std::atomic<std::int64_t> top[kTopWords] = {};
    std::atomic<std::int64_t> hasTop{0};
    std::atomic<std::int32_t> columnCount{0};
    std::atomic<std::int32_t> symbol{-1};  // the slot's own id once used, else -1
    // Odd while publishLayout rewrites a layout: a re-layout of a used slot changes
    // columnCount and hasTop while symbol stays set, so the parser rereads until both come
    // from one layout.
    std::atomic<std::uint32_t> layoutVersion{0};
    std::atomic<std::int64_t> indicatorCount{0};
    std::atomic<std::int64_t> strategyCount{0};
    FastIndicators::IndicatorEntry indicators[kEntries];
    FastStrategy::StrategyEntry strategies[kEntries];
    ColumnRing columns[kMaxColumns];
    std::atomic<std::int32_t> ticks{-1};  // batch-write period; 0 or less: off
    std::int32_t tickCounter = 0;         // accepted frames towards the next batch record
    Book::Symbol bookSymbol{};            // of the order-book subscription, if any
    Book::MarketDataHandler marketData;   // driven by the exchange tasks, not the parser
    std::unordered_map<std::string, std::int64_t> indicatorSlots;
    std::unordered_map<std::string, std::int64_t> strategySlots;
    std::unordered_map<std::int64_t, std::string> strategyNames;

    // Caller's thread, one writer at a time: lays the slot out as table id (its own index)
    // with one column per precision, top words -1, and only then marks it used. Rings,
    // entries and the batch period stay. More than 16 columns is refused with
    // std::length_error before anything changes.
    void publishLayout(std::int32_t id, std::span<const std::int64_t> columnPrecision, bool withTop);
    // publishLayout's refusal alone, for a caller that must refuse before it changes anything.
    static void checkFits(std::span<const std::int64_t> columnPrecision);

    // Packet parser: the layout for one frame, whole: used, columns and hasTop all come from
    // one publishLayout, never a mix of an old and a new one. The count is clamped, so a
    // frame never touches more than 16 rings or 4 top words.
    FrameLayout layout() const {
        for (;;) {
            const std::uint32_t before = layoutVersion.load(std::memory_order_acquire);
            if ((before & 1U) != 0) continue;  // a re-layout is being written
            const bool used = symbol.load(std::memory_order_acquire) >= 0;
            const std::int32_t c = columnCount.load(std::memory_order_acquire);
            const bool t = hasTop.load(std::memory_order_acquire) != 0;
            // The acquire loads keep this second read after them.
            if (layoutVersion.load(std::memory_order_relaxed) == before) return {used, std::clamp(c, 0, kMaxColumns), t};
        }
    }
};

// Built at load, slot n for symbol id n; every user checks an id against 0..99 first.
extern std::array<TableColumn, kSymbolSlots> symbolAccessArray;

}  // namespace HFT
