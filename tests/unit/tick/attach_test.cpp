/*
 * Tests attaching indicators and strategies to a symbol's table slot through the statement
 * handlers. Helpers build the add and fetch statements as the parser would, while the fixture
 * registers the built-in pools, lists plugin names in the folder maps and lays out a table in a
 * chosen slot of HFT::symbolAccessArray. SlotState copies everything a refused attach must leave
 * as it was, so each refusal case compares the slot before and after. The tests cover the order of
 * checks, pool objects used by refused arguments, the 127-entry limit of each kind, and a parser
 * thread that reads counts with acquire while attaches publish entries. Slots and registries are
 * global, so each test uses its own slot ids and removes the names it adds.
 */
#include "tick/attach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/refusal.h"
#include "tick/indicators.h"
#include "tick/plugin_folders.h"
#include "tick/strategies.h"

namespace {

using HFT::InitalStorage::Indicators;
using HFT::InitalStorage::Strategy;

// Builds the statement an ADD INDICATOR would produce and hands it to the handler; a refused
// attach is read through refusal(), which the tests compare with the expected message.
void addIndicator(const std::string& name, std::int64_t symbol, std::int64_t column, std::vector<std::string> args,
                  std::int64_t ticks = 1) {
    auto statement = std::make_unique<AddIndicatorOnTableStatement>();
    statement->indicatorName = name;
    statement->symbol = symbol;
    statement->columnNo = column;
    statement->args = std::move(args);
    statement->ticks = ticks;
    IndicatorHandler::parsingAddIndicator(*statement);
}

void addStrategy(const std::string& name, std::int64_t symbol, std::vector<std::string> args, std::int64_t ticks = 1) {
    auto statement = std::make_unique<AddStrategyOnTableStatement>();
    statement->strategyName = name;
    statement->symbol = symbol;
    statement->args = std::move(args);
    statement->ticks = ticks;
    StrategyHandler::parsingAddStrategy(*statement);
}

// Asks the handler for the slot's listing of indicator names and indexes, which reads {} while
// none is attached.
std::string fetch(std::int64_t symbol) {
    auto statement = std::make_unique<FetchIndicatorStatement>();
    statement->symbol = symbol;
    return IndicatorHandler::parsingFetchIndicatorStatement(*statement);
}

// What a refusal must leave as it was.
struct SlotState {
    // Counts of attached entries; a refusal must not raise them.
    std::int64_t indicators, strategies;
    // Name-to-index maps of each kind, copied whole so that any stray insert shows in the
    // comparison.
    std::unordered_map<std::string, std::int64_t> indicatorSlots, strategySlots;
    // Index-to-name map of strategies, the reverse of strategySlots.
    std::unordered_map<std::int64_t, std::string> strategyNames;
    // State of the entry just past each count, the one the next attach would fill, so a refusal
    // that began building it changes the snapshot; with 127 entries this reads entry 127, which
    // stays -1 while empty.
    std::int64_t nextIndicatorState, nextStrategyState;

    explicit SlotState(const HFT::TableColumn& slot)
        : indicators(slot.indicatorCount.load()), strategies(slot.strategyCount.load()),
          indicatorSlots(slot.indicatorSlots), strategySlots(slot.strategySlots), strategyNames(slot.strategyNames),
          nextIndicatorState(slot.indicators[indicators].state), nextStrategyState(slot.strategies[strategies].state) {}
    // Field-wise comparison, so a single EXPECT_TRUE covers every part of the snapshot.
    bool operator==(const SlotState&) const = default;
};

// The built-ins registered as init registers them, found in the folders, and a table with 3
// columns in the test's own slot.
class Attach : public ::testing::Test {
protected:
    // The registries hold the pools that build objects, and the Indicators and Strategy maps hold
    // the names found in the folders; ema and momentum are listed in the folders but have no
    // registered pool, which gives them their own refusal.
    void SetUp() override {
        IndicatorHandler::registerAllIndicators(IndicatorHandler::indicatorRegistry);
        StrategyHandler::registerAllStrategy(StrategyHandler::strategyRegistry);
        for (const char* name : {"sma", "ema"}) Indicators[name] = {std::string("/plugins/") + name + ".cpp", 0};
        for (const char* name : {"basic", "again", "momentum"}) Strategy[name] = {std::string("/plugins/") + name + ".hpp", 0};
    }
    // Publishes a layout of zero-precision columns without top words in slot id and returns that
    // slot.
    static HFT::TableColumn& table(int id, std::size_t columns = 3) {
        HFT::TableColumn& slot = HFT::symbolAccessArray[id];
        slot.publishLayout(id, std::vector<std::int64_t>(columns, 0), false);
        return slot;
    }
};

TEST_F(Attach, IndicatorIsPublishedAndListed) {
    HFT::TableColumn& slot = table(4);
    EXPECT_EQ(fetch(4), "{}");
    // Upper-case SMA is stored as sma at index 0, in state 1 with SMA::run set, and its object
    // watches column 1's ring with period 5.
    addIndicator("SMA", 4, 1, {"5"});
    EXPECT_EQ(slot.indicatorCount.load(), 1);
    EXPECT_EQ(slot.indicatorSlots, (std::unordered_map<std::string, std::int64_t>{{"sma", 0}}));
    const auto& entry = slot.indicators[0];
    EXPECT_EQ(entry.state, 1);
    EXPECT_EQ(entry.run, &SMA::run);
    const SMA& sma = *static_cast<const SMA*>(entry.object);
    EXPECT_EQ(sma.ring, &slot.columns[1]);
    EXPECT_EQ(sma.period, 5);
    EXPECT_EQ(fetch(4), "{\"sma\": 0}");

    // A second indicator's listing: names and indexes, ", " between.
    IndicatorPool<SMA, 1> pool;
    // ema is registered over a one-object SMA pool, so its entry holds an SMA; the listing comes
    // from an unordered map, so both orders are accepted.
    IndicatorHandler::registerIndicator(IndicatorHandler::indicatorRegistry, "ema", pool);
    addIndicator("ema", 4, -1, {"2"});
    const std::string listing = fetch(4);
    EXPECT_TRUE(listing == "{\"sma\": 0, \"ema\": 1}" || listing == "{\"ema\": 1, \"sma\": 0}") << listing;
    EXPECT_EQ(static_cast<const SMA*>(slot.indicators[1].object)->ring, nullptr) << "column -1 watches nothing";
    // Taken out again so that later tests still find ema unregistered.
    IndicatorHandler::indicatorRegistry.erase("ema");
}

// Each check in its order: a statement that passes every earlier check fails on this one,
// and leaves the slot as it was.
TEST_F(Attach, IndicatorRefusalsInOrderLeaveTheSlotUnchanged) {
    HFT::TableColumn& slot = table(5);
    // Symbol -1 marks slot 6 as holding no table.
    HFT::symbolAccessArray[6].symbol.store(-1);  // an empty slot
    // Attached first so that the duplicate-name case has a name to collide with.
    addIndicator("sma", 5, 0, {"3"});
    // Each case passes every check above it: wma is missing from the folders, Sma exists so symbol
    // 100 fails the range check, slot 6 is empty, column 4 exceeds 3 columns while column 3 still
    // passes, SMA is already attached as sma, and ema has no pool.
    struct Case {
        std::string name;
        std::int64_t symbol, column;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"wma", 100, 9, {"3"}, "the indicator with name wma does not exist"},
        {"Sma", 100, 9, {"3"}, "the symbol 100 is greater than the max limit \n"},
        {"sma", -1, 9, {"3"}, "the symbol -1 is greater than the max limit \n"},
        {"sma", 6, 9, {"3"}, "no table with this symbol exist\n"},
        {"sma", 5, 4, {"3"}, "there is only 3 columns but you give the no 4"},
        {"SMA", 5, 3, {"3"}, "the indiator with name sma already exist"},
        {"ema", 5, 0, {}, "Indicator not registered: ema"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Snapshot taken before and compared after, so a refusal that changed anything fails under
        // the trace of its own message.
        const SlotState before(slot);
        EXPECT_EQ(refusal([&] { addIndicator(c.name, c.symbol, c.column, c.args); }), c.error);
        EXPECT_TRUE(SlotState(slot) == before);
    }
}

TEST_F(Attach, ARefusedArgumentLeavesTheNameFree) {
    HFT::TableColumn& slot = table(7);
    // Arguments are parsed after an object is taken from smaPool, so each refused argument still
    // uses up one object while the slot records no name.
    const std::size_t taken = smaPool.count;
    EXPECT_EQ(refusal([] { addIndicator("sma", 7, 3, {"abc"}); }), "Invalid SMA parameter");
    // Only the start of the message is fixed: find returns 0 exactly when the text begins with it.
    EXPECT_EQ(refusal([] { addIndicator("sma", 7, 0, {"300"}); }).find("SMA window of 300"), 0u);
    EXPECT_EQ(slot.indicatorCount.load(), 0);
    EXPECT_TRUE(slot.indicatorSlots.empty());
    EXPECT_EQ(smaPool.count, taken + 2) << "each refused argument used an object up";
    addIndicator("sma", 7, 3, {"4"});  // column 3 of 3 is accepted: it never changes
    EXPECT_EQ(slot.indicatorCount.load(), 1);
    // The accepted attach gets the object just after the two that the refusals used.
    EXPECT_EQ(slot.indicators[0].object, &smaPool.items[taken + 2]);
}

TEST_F(Attach, StrategyIsPublishedAndItsRefusalsLeaveTheSlotUnchanged) {
    HFT::TableColumn& slot = table(8);
    HFT::symbolAccessArray[10].symbol.store(-1);
    // BASIC with ticks 2 and again land at indexes 0 and 1, lower-cased, and the BASIC object
    // points back at this slot.
    addStrategy("BASIC", 8, {"15"}, 2);
    addStrategy("again", 8, {"15"});
    EXPECT_EQ(slot.strategyCount.load(), 2);
    EXPECT_EQ(slot.strategySlots, (std::unordered_map<std::string, std::int64_t>{{"basic", 0}, {"again", 1}}));
    EXPECT_EQ(slot.strategyNames, (std::unordered_map<std::int64_t, std::string>{{0, "basic"}, {1, "again"}}));
    EXPECT_EQ(slot.strategies[0].get_result, &BASIC::get_result);
    EXPECT_EQ(slot.strategies[1].get_result, &AGAIN::get_result);
    EXPECT_EQ(static_cast<const BASIC*>(slot.strategies[0].object)->table, &slot);

    // The same order as for indicators, without the column check; slot 10 is emptied above.
    struct Case {
        std::string name;
        std::int64_t symbol;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"sma", 100, {"1"}, "the strategy with name sma does not exist"},
        {"basic", 100, {"1"}, "the symbol 100 is greater than the max limit \n"},
        {"basic", -7, {"1"}, "the symbol -7 is greater than the max limit \n"},
        {"basic", 10, {"1"}, "no table with this symbol exist\n"},
        {"Basic", 8, {"1"}, "the indiator with name basic already exist"},
        {"momentum", 8, {"1"}, "strategy not registered: momentum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const SlotState before(slot);
        EXPECT_EQ(refusal([&] { addStrategy(c.name, c.symbol, c.args); }), c.error);
        EXPECT_TRUE(SlotState(slot) == before);
    }
}

TEST_F(Attach, FetchRefusesWhatIsNoTable) {
    // An out-of-range symbol gets the same message as attach, while an empty slot gets one of
    // fetch's own.
    HFT::symbolAccessArray[12].symbol.store(-1);
    EXPECT_EQ(refusal([] { fetch(100); }), "the symbol 100 is greater than the max limit \n");
    EXPECT_EQ(refusal([] { fetch(-1); }), "the symbol -1 is greater than the max limit \n");
    EXPECT_EQ(refusal([] { fetch(12); }), "there is no table registerd with symbol 12 \n");
    table(9);
    EXPECT_EQ(fetch(9), "{}");
}

// 127 entries of each kind fill a slot; the 128th attach is refused and the last entry stays
// empty.
TEST_F(Attach, ASlotHoldsAtMost127OfEachKind) {
    HFT::TableColumn& slot = table(13);
    // Pools of 128 objects, so that the slot's limit and not the pool ends the run; each name gets
    // a folder entry and a pool of both kinds.
    auto indicators = std::make_unique<IndicatorPool<SMA, 128>>();
    auto strategies = std::make_unique<StrategyPool<BASIC, 128>>();
    std::vector<std::string> names;
    for (int i = 0; i < 128; ++i) {
        names.push_back("plugin" + std::to_string(i));
        IndicatorHandler::registerIndicator(IndicatorHandler::indicatorRegistry, names.back(), *indicators);
        StrategyHandler::registerStrategy(StrategyHandler::strategyRegistry, names.back(), *strategies);
        Indicators[names.back()] = {"", i};
        Strategy[names.back()] = {"", i};
    }
    // Whatever the attaches print is captured and thrown away.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 127; ++i) {
        addIndicator(names[i], 13, 0, {"1"});
        addStrategy(names[i], 13, {"1"});
    }
    const SlotState full(slot);
    EXPECT_EQ(refusal([&] { addIndicator(names[127], 13, 0, {"1"}); }), "no of indicator exceeds the limit");
    EXPECT_EQ(refusal([&] { addStrategy(names[127], 13, {"1"}); }), "no of indicator exceeds the limit");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(SlotState(slot) == full);
    EXPECT_EQ(full.indicators, 127);
    EXPECT_EQ(full.strategies, 127);
    EXPECT_EQ(full.nextIndicatorState, -1);
    EXPECT_EQ(full.nextStrategyState, -1);
    // The limit is checked before an object is taken, unlike a refused argument.
    EXPECT_EQ(indicators->count, 127u) << "the refused attach took no object";
    EXPECT_EQ(slot.indicatorSlots.at(names[126]), 126);
    // The registries and folder maps are global, so every name added here is removed again.
    for (const std::string& name : names) {
        IndicatorHandler::indicatorRegistry.erase(name);
        StrategyHandler::strategyRegistry.erase(name);
        Indicators.erase(name);
        Strategy.erase(name);
    }
}

// Attaches on the caller's thread while another thread runs frames over the same slots the
// way the packet parser does: counts read with acquire, then every entry they cover is called.
// No entry is ever seen half-built (ThreadSanitizer watches the rest).
TEST_F(Attach, AttachRacingFrames) {
    // Ten slots of two columns each, so that id % 2 places the indicator on column 0 or column 1.
    constexpr int kFirst = 40, kSlots = 10;
    for (int id = kFirst; id < kFirst + kSlots; ++id) table(id, 2);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> frames{0};
    std::int64_t fired = 0, bad = 0;

    // Plays the packet parser: each pass appends n % 100 to every column of a used slot, then
    // calls every entry below the acquire-loaded counts, counting as bad any entry that is not in
    // state 1 with its function set.
    std::thread parser([&] {
        std::int64_t n = 0;
        // A relaxed load is enough for the stop flag; fired and bad are read only after join,
        // which orders them.
        while (!done.load(std::memory_order_relaxed)) {
            for (int id = kFirst; id < kFirst + kSlots; ++id) {
                HFT::TableColumn& slot = HFT::symbolAccessArray[id];
                const HFT::FrameLayout layout = slot.layout();
                if (!layout.used) continue;
                for (std::int32_t c = 0; c < layout.columns; ++c) slot.columns[c].append(n % 100);
                for (std::int64_t i = 0; i < slot.indicatorCount.load(std::memory_order_acquire); ++i) {
                    const auto& entry = slot.indicators[i];
                    if (entry.state != 1 || entry.run == nullptr) ++bad;
                    else entry.run(entry.object);
                }
                for (std::int64_t i = 0; i < slot.strategyCount.load(std::memory_order_acquire); ++i) {
                    const auto& entry = slot.strategies[i];
                    if (entry.state != 1 || entry.get_result == nullptr) ++bad;
                    else fired += entry.get_result(entry.object);
                }
            }
            // Counts finished passes for waitFrames.
            frames.store(++n, std::memory_order_relaxed);
        }
    });

    // Waits until the parser finishes more passes than it had done, so that frames run between one
    // attach and the next.
    auto waitFrames = [&](std::int64_t more) {
        const std::int64_t until = frames.load() + more;
        while (frames.load() < until) std::this_thread::yield();
    };
    testing::internal::CaptureStdout();
    for (int id = kFirst; id < kFirst + kSlots; ++id) {
        addStrategy("basic", id, {"10"});  // before any indicator: reads none
        waitFrames(5);
        // Comes after basic and before again, so frames see a strategy first without an indicator
        // and then with one.
        addIndicator("sma", id, id % 2, {"3"});
        waitFrames(5);
        addStrategy("again", id, {"10"});
    }
    // Many passes with all entries in place, so that the strategies' results can add up in fired.
    waitFrames(100);
    done = true;
    parser.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(fired, 0) << "the strategies read the indicators attached beside them";
    for (int id = kFirst; id < kFirst + kSlots; ++id) {
        const HFT::TableColumn& slot = HFT::symbolAccessArray[id];
        EXPECT_EQ(slot.indicatorCount.load(), 1);
        EXPECT_EQ(slot.strategyCount.load(), 2);
    }
}

}  // namespace
