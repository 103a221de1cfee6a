/*
 * Unit tests for OrderBook, its OrderIndex and BookClock. A table of matching cases checks each
 * result's id, its trades and the exact events heard by a Recorder, whose events are strings such
 * as "trade 1 maker 1 taker 3 4@100" and "bbo 100x5 / 0x0". Focused tests then cover cancel and
 * modify, pool slot reuse, clear, depth, int64 overflow guards, damaged level lists, an exhausted
 * pool, resident memory, index collisions, many price levels, the clock, and results reused from
 * call to call. BookFixture gives each test a fresh book wired to a Recorder.
 */
#include "book/order_book.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <stdexcept>
#include <string>
#include <vector>

#include "book/book_probe.h"

namespace {

using Book::OrderType;
using Book::Side;
using book_probe::check_invariants;
using book_probe::Recorder;
using Events = std::vector<std::string>;

// The largest int64, used to push level totals and FOK sums to their limit.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

struct BookFixture : ::testing::Test {
    Recorder recorder;
    // Allocated on the heap: the book holds its whole order pool, which is far too large for a
    // stack frame.
    std::unique_ptr<Book::OrderBook> book =
        std::make_unique<Book::OrderBook>(Book::Symbol::from_text("BTCUSDT"), &recorder);

    // Every fixture order is placed under the same exchange, which the matching never varies.
    Book::AddOrderResult add(Side side, OrderType type, std::int64_t price, std::int64_t quantity) {
        return book->add_order(side, type, price, quantity, Book::Exchange::Binance);
    }
    Book::AddOrderResult limit(Side side, std::int64_t price, std::int64_t quantity) {
        return add(side, OrderType::Limit, price, quantity);
    }
};

struct Op {
    Side side;
    OrderType type;
    std::int64_t price;
    std::int64_t quantity;
};

// order_id 0 means refused without an id. events holds only what the incoming order caused, in the
// order heard.
struct MatchCase {
    const char* why;
    std::vector<Op> before;  // entered first; their events are not part of the case
    Op incoming;
    std::uint64_t order_id;
    bool accepted;
    std::size_t trades;
    Events events;
    std::uint64_t last_order_id;  // the counter afterwards: refused FOK orders use one up
};

const Op ask4_at100{Side::Sell, OrderType::Limit, 100, 4};
const Op ask5_at101{Side::Sell, OrderType::Limit, 101, 5};
const Op bid5_at100{Side::Buy, OrderType::Limit, 100, 5};

// Trace of the price-priority row: bids 1 and 2 rest 5 each at 100, and bid 3 rests 5 at 101. A
// sell of 7 at 100 takes 5 from bid 3 at 101, then 2 from bid 1 at 100, leaving 3 + 5 = 8 at 100.
// A maker's "filled" event comes before its trade, and the taker's comes after the last trade. In
// the first FOK row, 10 is needed but only 4 + 5 = 9 crosses, so the order is refused after
// drawing id 3.
const MatchCase match_cases[] = {
    {"FOK that the crossing levels cannot fill is refused and still uses an id",
     {ask4_at100, ask5_at101}, {Side::Buy, OrderType::FOK, 101, 10}, 0, false, 0, {}, 3},
    {"FOK filled across two levels, each at the maker's price",
     {ask4_at100, ask5_at101}, {Side::Buy, OrderType::FOK, 101, 9}, 3, true, 2,
     {"filled 1", "trade 1 maker 1 taker 3 4@100", "filled 2", "trade 2 maker 2 taker 3 5@101", "filled 3",
      "bbo 0x0 / 0x0"}, 3},
    {"FOK only walks the levels its price crosses",
     {ask4_at100, ask5_at101}, {Side::Buy, OrderType::FOK, 100, 5}, 0, false, 0, {}, 3},
    {"time priority: the older of two orders at one price trades first",
     {bid5_at100, bid5_at100}, {Side::Sell, OrderType::Limit, 100, 5}, 3, true, 1,
     {"filled 1", "trade 1 maker 1 taker 3 5@100", "filled 3", "bbo 100x5 / 0x0"}, 3},
    {"price priority: a higher bid trades before older ones",
     {bid5_at100, bid5_at100, {Side::Buy, OrderType::Limit, 101, 5}}, {Side::Sell, OrderType::Limit, 100, 7}, 4,
     true, 2,
     {"filled 3", "trade 1 maker 3 taker 4 5@101", "trade 2 maker 1 taker 4 2@100", "filled 4",
      "bbo 100x8 / 0x0"}, 4},
    {"IOC remainder is dropped without a cancel event",
     {ask4_at100, ask5_at101}, {Side::Buy, OrderType::IOC, 100, 10}, 3, true, 1,
     {"filled 1", "trade 1 maker 1 taker 3 4@100", "bbo 0x0 / 101x5"}, 3},
    {"Limit partly filled rests with its remainder",
     {ask4_at100}, {Side::Buy, OrderType::Limit, 100, 10}, 2, true, 1,
     {"filled 1", "trade 1 maker 1 taker 2 4@100", "added 2", "bbo 100x6 / 0x0"}, 2},
    {"Market order sweeps every level, whatever its price",
     {ask4_at100, ask5_at101}, {Side::Buy, OrderType::Market, 0, 6}, 3, true, 2,
     {"filled 1", "trade 1 maker 1 taker 3 4@100", "trade 2 maker 2 taker 3 2@101", "filled 3",
      "bbo 0x0 / 101x3"}, 3},
    {"Market remainder is dropped like an IOC remainder, not left holding a slot",
     {ask4_at100}, {Side::Buy, OrderType::Market, 0, 10}, 2, true, 1,
     {"filled 1", "trade 1 maker 1 taker 2 4@100", "bbo 0x0 / 0x0"}, 2},
    {"PostOnly that does not trade is dropped, not left holding a slot",
     {ask5_at101}, {Side::Buy, OrderType::PostOnly, 100, 5}, 2, true, 0, {"bbo 0x0 / 101x5"}, 2},
    {"PostOnly that trades is refused afterwards; the maker's fill stands",
     {ask4_at100}, {Side::Buy, OrderType::PostOnly, 100, 2}, 2, false, 0, {"trade 1 maker 1 taker 2 2@100"}, 2},
    {"quantity 0 is refused without using an id", {}, {Side::Buy, OrderType::Limit, 100, 0}, 0, false, 0, {}, 0},
    {"negative quantity is refused", {}, {Side::Sell, OrderType::IOC, 100, -1}, 0, false, 0, {}, 0},
    {"Limit price 0 is refused", {}, {Side::Buy, OrderType::Limit, 0, 5}, 0, false, 0, {}, 0},
    {"IOC price 0 is accepted (only Limit prices are checked)", {}, {Side::Buy, OrderType::IOC, 0, 5}, 1, true, 0,
     {"bbo 0x0 / 0x0"}, 1},
};

// Each case starts from clear, which restarts ids, so the before orders take ids 1, 2 and so on.
// Clearing the Recorder afterwards drops the events of clear and of the before orders.
TEST_F(BookFixture, MatchingTable) {
    for (const MatchCase& c : match_cases) {
        SCOPED_TRACE(c.why);
        book->clear();
        for (const Op& op : c.before) ASSERT_TRUE(add(op.side, op.type, op.price, op.quantity).accepted);
        recorder.events.clear();
        const auto r = add(c.incoming.side, c.incoming.type, c.incoming.price, c.incoming.quantity);
        EXPECT_EQ(r.order_id, c.order_id);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.trades.size(), c.trades);
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(book->next_order_id, c.last_order_id);
        check_invariants(*book);
    }
}

// The bid is priced at 105, but each trade takes the maker's price. orders_filled counts the two
// makers and the taker, and traded_volume is 4 + 5 = 9.
TEST_F(BookFixture, TradesCarryMakerPriceAndCountersFollowFills) {
    limit(Side::Sell, 100, 4);
    limit(Side::Sell, 101, 5);
    const auto r = limit(Side::Buy, 105, 9);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].price, 100);
    EXPECT_EQ(r.trades[1].price, 101);
    EXPECT_EQ(r.trades[1].id, 2u);
    EXPECT_EQ(r.trades[1].aggressor_side, Side::Buy);
    EXPECT_EQ(book->trade_count, 2u);
    EXPECT_EQ(book->traded_volume, 9u);
    EXPECT_EQ(book->orders_accepted, 3u);
    EXPECT_EQ(book->orders_filled, 3u);
}

// A cancel publishes a cancelled event, then the BBO. A second cancel of the same id, or of an id
// never issued, finds nothing, and orders_cancelled counts only the successful cancel.
TEST_F(BookFixture, CancelFindsOnceAndRemovesAnEmptiedLevel) {
    const auto id = limit(Side::Buy, 100, 5).order_id;
    limit(Side::Buy, 99, 1);
    recorder.events.clear();

    const auto first = book->cancel_order(id);
    EXPECT_TRUE(first.found && first.cancelled);
    EXPECT_EQ(recorder.events, (Events{"cancelled 1", "bbo 99x1 / 0x0"}));
    EXPECT_EQ(book->bid_depth(10).size(), 1u);

    const auto second = book->cancel_order(id);
    EXPECT_FALSE(second.found || second.cancelled) << "the order left the index";
    EXPECT_FALSE(book->cancel_order(12345).found);
    EXPECT_EQ(book->orders_cancelled, 1u);
    check_invariants(*book);
}

// After the middle order leaves, a buy of 4 must take 1 from order 1 and then 3 from order 3,
// which works only if the level's list now links 1 straight to 3.
TEST_F(BookFixture, CancelInTheMiddleOfALevelRelinksItsNeighbours) {
    limit(Side::Sell, 100, 1);
    const auto middle = limit(Side::Sell, 100, 2).order_id;
    limit(Side::Sell, 100, 3);
    book->cancel_order(middle);
    check_invariants(*book);
    const auto r = limit(Side::Buy, 100, 4);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].maker_order_id, 1u);
    EXPECT_EQ(r.trades[1].maker_order_id, 3u);
}

// Order 1 is replaced by order 3 for 7 at 100, behind order 2. A sell of 6 takes 5 from order 2
// and 1 from order 3, leaving 6 of order 3 at 100.
TEST_F(BookFixture, ModifyReplacesTheOrderAndLosesItsQueuePlace) {
    const auto first = limit(Side::Buy, 100, 5).order_id;
    const auto second = limit(Side::Buy, 100, 5).order_id;
    const auto m = book->modify_order(first, 100, 7);
    EXPECT_TRUE(m.accepted);
    EXPECT_EQ(m.new_order_id, 3u);
    EXPECT_FALSE(book->cancel_order(first).found);

    const auto r = limit(Side::Sell, 100, 6);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].maker_order_id, second) << "the modified order queues behind";
    EXPECT_EQ(r.trades[1].maker_order_id, m.new_order_id);
    EXPECT_EQ(book->bid_depth(1)[0].total_quantity, 6) << "the new quantity is the full new order";

    // Quantity 0 refuses the replacement, yet the order being modified has already left the book.
    const auto gone = book->modify_order(m.new_order_id, 100, 0);
    EXPECT_FALSE(gone.accepted);
    EXPECT_TRUE(book->bid_depth(1).empty()) << "a refused replacement still removes the original";
    EXPECT_FALSE(book->modify_order(999, 100, 1).accepted);
    check_invariants(*book);
}

// Slots are handed out from the top of the pool downward, and a freed slot is the next one reused,
// like a stack.
TEST_F(BookFixture, FreshBookTakesTheHighestSlotAndReusesSlotsLastInFirstOut) {
    EXPECT_TRUE(book->bid_depth(5).empty());
    EXPECT_TRUE(book->ask_depth(5).empty());
    const auto a = limit(Side::Buy, 100, 1).order_id;
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(book->order_index.find(a), &book->pool[Book::ORDER_POOL_SIZE - 1]);
    const auto b = limit(Side::Buy, 100, 1).order_id;
    EXPECT_EQ(book->order_index.find(b), &book->pool[Book::ORDER_POOL_SIZE - 2]);
    book->cancel_order(a);
    const auto c = limit(Side::Buy, 100, 1).order_id;
    EXPECT_EQ(book->order_index.find(c), &book->pool[Book::ORDER_POOL_SIZE - 1]);
}

// clear publishes an empty BBO even when the book is already empty.
TEST_F(BookFixture, ClearStartsIdsAgainAndPublishesAnEmptyBbo) {
    book->clear();
    EXPECT_EQ(recorder.events, (Events{"bbo 0x0 / 0x0"})) << "even on an empty book";

    limit(Side::Sell, 100, 4);
    limit(Side::Buy, 100, 1);
    limit(Side::Buy, 90, 1);
    recorder.events.clear();
    book->clear();
    EXPECT_EQ(recorder.events, (Events{"bbo 0x0 / 0x0"})) << "orders vanish without cancel events";
    EXPECT_TRUE(book->bid_depth(5).empty() && book->ask_depth(5).empty());
    check_invariants(*book);

    limit(Side::Sell, 100, 4);
    const auto r = limit(Side::Buy, 100, 1);
    // After clear, order ids, trade ids and slot handout all restart, so this book looks exactly
    // like a new one.
    EXPECT_EQ(r.order_id, 2u);
    EXPECT_EQ(r.trades.at(0).id, 1u);
    EXPECT_EQ(book->order_index.find(1), &book->pool[Book::ORDER_POOL_SIZE - 1]);
}

// Bids rest 101 at 101, 103 at 103 and 102 at 102, then 1 more at 103, so the best bid row is 103
// with 104 in 2 orders.
TEST_F(BookFixture, DepthRowsBestFirstAndBoundedByLevels) {
    for (std::int64_t p : {101, 103, 102}) limit(Side::Buy, p, p);
    limit(Side::Buy, 103, 1);
    for (std::int64_t p : {201, 203, 202}) limit(Side::Sell, p, 1);
    const auto bids = book->bid_depth(2);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 103);
    EXPECT_EQ(bids[0].total_quantity, 104);
    EXPECT_EQ(bids[0].order_count, 2);
    EXPECT_EQ(bids[1].price, 102);
    EXPECT_EQ(book->ask_depth(1).at(0).price, 201);
    EXPECT_TRUE(book->bid_depth(0).empty());
    // A huge n must not try to reserve n rows.
    const auto all = book->ask_depth(INT_MAX);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_LE(all.capacity(), 3u);
    // A negative level count throws std::length_error instead of returning rows.
    EXPECT_THROW(book->bid_depth(-1), std::length_error);
    EXPECT_THROW(book->ask_depth(-1), std::length_error);
}

// Trace: the first ask leaves 100 at MAX - 1, so another 2 there would overflow. The add is
// refused, the level keeps MAX - 1, and a BBO event is still published. At 102, 1 + (MAX - 1) is
// exactly MAX and is accepted.
TEST_F(BookFixture, QuantitiesNearTheInt64LimitNeverOverflow) {
    // Level totals: a remainder that would push its level past int64 does not rest.
    ASSERT_TRUE(limit(Side::Sell, 100, I64_MAX - 1).accepted);
    recorder.events.clear();
    const auto r = limit(Side::Sell, 100, 2);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(recorder.events, (Events{"bbo 0x0 / 100x" + std::to_string(I64_MAX - 1)}));
    EXPECT_EQ(book->ask_depth(1).at(0).total_quantity, I64_MAX - 1);
    ASSERT_TRUE(limit(Side::Sell, 101, I64_MAX).accepted);
    ASSERT_TRUE(limit(Side::Sell, 102, 1).accepted);
    ASSERT_TRUE(limit(Side::Sell, 102, I64_MAX - 1).accepted) << "a total of exactly the limit is fine";
    check_invariants(*book);

    // The fill-or-kill walk over levels whose sum is beyond int64.
    const auto fok = add(Side::Buy, OrderType::FOK, 101, I64_MAX);
    EXPECT_TRUE(fok.accepted);
    EXPECT_EQ(fok.trades.size(), 2u);
    EXPECT_EQ(book->ask_depth(1).at(0).total_quantity, I64_MAX - 1);
    // The crossing quantity is now MAX - 1 at 101 plus MAX at 102. The FOK takes all of 101, then
    // the order of 1 at 102, which makes two trades.
    EXPECT_EQ(add(Side::Buy, OrderType::FOK, 102, I64_MAX).trades.size(), 2u) << "over MAX - 1 and MAX";
    check_invariants(*book);
}

TEST_F(BookFixture, ALevelWithABrokenOrderListCannotStallMatching) {
    // Head id missing from the index.
    limit(Side::Sell, 100, 5);
    limit(Side::Sell, 101, 5);
    // The level at 100 now names a head order that the index cannot find. Matching must skip and
    // drop that level and trade at 101.
    book->order_index.erase(1);
    auto r = limit(Side::Buy, 101, 5);
    EXPECT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades.at(0).price, 101);
    EXPECT_TRUE(book->ask_depth(5).empty()) << "the broken level is dropped";

    // A count that promises more orders than the list holds.
    book->clear();
    limit(Side::Sell, 100, 5);
    // The level at 100 now claims two orders but lists one. The buy of 9 takes the 5, the level is
    // dropped, and the remaining 4 rests as a bid.
    book->asks.begin()->second.order_count = 2;
    r = limit(Side::Buy, 100, 9);
    EXPECT_EQ(r.trades.size(), 1u);
    EXPECT_TRUE(book->ask_depth(5).empty());
    EXPECT_EQ(book->bid_depth(1).at(0).total_quantity, 4);
}

TEST_F(BookFixture, ExhaustedPoolRefusesUntilASlotIsGivenBack) {
    // Every add fills one pool slot, so the loop takes exactly ORDER_POOL_SIZE accepted orders.
    book->callbacks = nullptr;  // a million events would only slow the fill down
    for (std::size_t i = 0; i < Book::ORDER_POOL_SIZE; ++i) ASSERT_TRUE(limit(Side::Buy, 100, 1).accepted);
    book->callbacks = &recorder;
    // A full pool refuses before drawing an id and publishes nothing, so next_order_id stays at
    // the pool size.
    EXPECT_EQ(limit(Side::Buy, 100, 1).order_id, 0u);
    EXPECT_EQ(book->next_order_id, Book::ORDER_POOL_SIZE) << "refused before an id is drawn";
    EXPECT_TRUE(recorder.events.empty());
    // Cancelling any live order, here id 7, frees one slot for the next add.
    book->cancel_order(7);
    EXPECT_TRUE(limit(Side::Buy, 100, 1).accepted);
    EXPECT_EQ(book->order_index.size(), Book::ORDER_POOL_SIZE);
}

// The second field of /proc/self/statm is resident pages; multiplying by the page size in KiB
// gives resident KiB. This reading is Linux-only.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The book fills 100 bid levels, clears them, then fills 100 ask levels; resident memory may grow
// by less than 16 MiB.
TEST(OrderBookMemory, ABookCostsOnlyThePagesItsOrdersTouch) {
    const long before = resident_kib();
    auto book = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("X"), nullptr);
    for (int i = 0; i < 100; ++i) book->add_order(Side::Buy, OrderType::Limit, 100 + i, 1, Book::Exchange::Binance);
    book->clear();
    for (int i = 0; i < 100; ++i) book->add_order(Side::Sell, OrderType::Limit, 100 + i, 1, Book::Exchange::Binance);
    // The index buckets (2 MiB) are the only eager cost; the 130 MiB pool stays untouched.
    EXPECT_LT(resident_kib() - before, 16 * 1024);
}

}  // namespace

namespace {

// Ids that share home slots (equal modulo the capacity), as long-lived orders meet ids
// issued a table-length later; checked against std::unordered_map.
TEST(OrderIndex, CollidingIdsAgreeWithAStandardMap) {
    Book::OrderIndex index;
    const std::uint64_t capacity = index.capacity();
    std::unordered_map<std::uint64_t, Book::Order*> want;
    std::vector<Book::Order> orders(64);
    std::mt19937 rng(3);
    for (int step = 0; step < 20000; ++step) {
        // Ids 1..24 plus 0 to 3 times the capacity share home slots. One id in eight is moved by
        // capacity - 30, near the end of the table, so runs also wrap past it.
        const std::uint64_t id = 1 + rng() % 24 + capacity * (rng() % 4) + (rng() % 8 == 0 ? capacity - 30 : 0);
        Book::Order* order = &orders[rng() % orders.size()];
        if (rng() % 2) {
            // Only absent ids are inserted, so insert is never asked to handle a duplicate key.
            if (!want.count(id)) {
                index.insert(id, order);
                want[id] = order;
            }
        } else {
            EXPECT_EQ(index.erase(id), want.erase(id) == 1);
            // Whether or not the erase found the id, the id must be gone afterwards.
            ASSERT_EQ(index.find(id), nullptr);
        }
        ASSERT_EQ(index.size(), want.size());
        // Every key is looked up after every step, so a follower lost by a bad erase is caught on
        // the step that lost it.
        for (const auto& [k, v] : want) ASSERT_EQ(index.find(k), v) << "id " << k;
    }
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), capacity) << "clear keeps the table";
    EXPECT_EQ(index.find(1), nullptr);
    // erase on an empty index returns false.
    EXPECT_FALSE(index.erase(0));
}

}  // namespace

namespace {

// A run that wraps from the table's last slot to its first: erasing the entry at home there
// must still pull its displaced follower back, or the follower is lost to find.
TEST(OrderIndex, ARunAcrossTheTableEndClosesItsGap) {
    Book::OrderIndex index;
    const std::uint64_t capacity = index.capacity();
    Book::Order a{}, b{}, c{};
    index.insert(capacity - 1, &a);      // home: the last slot
    index.insert(2 * capacity - 1, &b);  // same home, pushed to slot 0
    index.insert(capacity, &c);          // home slot 0 taken, pushed to slot 1
    // Removing the entry at home in the last slot must let find still reach b in slot 0 and c
    // beyond it.
    ASSERT_TRUE(index.erase(capacity - 1));
    EXPECT_EQ(index.find(capacity - 1), nullptr);
    EXPECT_EQ(index.find(2 * capacity - 1), &b);
    EXPECT_EQ(index.find(capacity), &c);
    // After b goes too, c, whose home is slot 0, must still be found.
    ASSERT_TRUE(index.erase(2 * capacity - 1));
    EXPECT_EQ(index.find(capacity), &c);
    EXPECT_TRUE(index.erase(capacity));
    EXPECT_EQ(index.size(), 0u);
}

}  // namespace

namespace {

// Many more prices than the book keeps at hand, so levels share cached slots, leave and come
// back; the depth must agree with a plain tally of what rests.
TEST(OrderBookLevels, ManyPricesAgreeWithATally) {
    auto book = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("X"), nullptr);
    std::map<std::int64_t, std::int64_t> bids, asks;
    struct Live {
        std::uint64_t id;
        Side side;
        std::int64_t price, quantity;
    };
    std::vector<Live> live;
    std::mt19937 rng(5);
    // Two steps in three add, except when nothing is live; the rest cancel a random live order.
    for (int step = 0; step < 40000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const Side side = rng() % 2 ? Side::Buy : Side::Sell;
            // Bids below 5000 and asks above it never cross.
            const std::int64_t price = side == Side::Buy ? 1 + rng() % 2000 : 5000 + rng() % 2000;
            const std::int64_t quantity = 1 + rng() % 9;
            const auto r = book->add_order(side, OrderType::Limit, price, quantity, Book::Exchange::Binance);
            ASSERT_TRUE(r.accepted);
            // live mirrors what rests, and the tally maps keep its total per price.
            live.push_back({r.order_id, side, price, quantity});
            (side == Side::Buy ? bids : asks)[price] += quantity;
        } else {
            const std::size_t at = rng() % live.size();
            const Live gone = live[at];
            // Swap with the last entry and pop, so a removal costs the same wherever it sits.
            live[at] = live.back();
            live.pop_back();
            ASSERT_TRUE(book->cancel_order(gone.id).cancelled);
            auto& tally = gone.side == Side::Buy ? bids : asks;
            // Emptied prices are erased, so the maps hold only levels with quantity, as the depth
            // rows do.
            if ((tally[gone.price] -= gone.quantity) == 0) tally.erase(gone.price);
        }
    }
    check_invariants(*book);
    auto rows = [](const std::vector<Book::OrderBook::DepthLevel>& depth) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& d : depth) out.push_back({d.price, d.total_quantity});
        return out;
    };
    // std::map sorts ascending, so bids are read in reverse to match the book's best-first rows.
    EXPECT_EQ(rows(book->bid_depth(INT_MAX)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>(bids.rbegin(), bids.rend())));
    EXPECT_EQ(rows(book->ask_depth(INT_MAX)), (std::vector<std::pair<std::int64_t, std::int64_t>>(asks.begin(), asks.end())));
}

// The stated bound: a book that held 20,000 orders at once and then saw ids past its
// index's length (each order cancelled at once) stays within the fixed cost plus its orders'.
TEST(OrderBookMemory, ABookStaysWithinItsStatedBound) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizer memory counts as resident, so the bound would not hold.
    GTEST_SKIP() << "a sanitizer's shadow and bookkeeping count as resident too";
#endif
    // 20,000 orders live at once set the per-order part of the bound.
    constexpr std::size_t held = 20000;
    const long before = resident_kib();
    auto book = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("X"), nullptr);
    for (std::size_t i = 0; i < held; ++i) {
        const Side side = i % 2 ? Side::Sell : Side::Buy;
        const std::int64_t price = side == Side::Buy ? 100 + i % 50 : 1000 + i % 50;
        ASSERT_TRUE(book->add_order(side, OrderType::Limit, price, 1, Book::Exchange::Binance).accepted);
    }
    // Ids run 1..held because this book is new and every add above was accepted.
    for (std::uint64_t id = 1; id <= held; ++id) ASSERT_TRUE(book->cancel_order(id).cancelled);
    // Issues ids past the index capacity, each cancelled at once, so every index slot serves as a
    // home at least once.
    for (std::size_t i = 0; i < book->order_index.capacity() + 1000; ++i) {
        const auto r = book->add_order(Side::Buy, OrderType::Limit, 500, 1, Book::Exchange::Binance);
        ASSERT_TRUE(book->cancel_order(r.order_id).cancelled);
    }
    EXPECT_GT(book->next_order_id, book->order_index.capacity()) << "every index slot was a home";
    const long used = (resident_kib() - before) * 1024;
    // Growth must stay within BOOK_FIXED_BYTES plus BOOK_BYTES_PER_ORDER for each of the orders
    // held at once.
    EXPECT_LE(used, static_cast<long>(Book::BOOK_FIXED_BYTES + held * Book::BOOK_BYTES_PER_ORDER)) << used << " bytes";
}

}  // namespace

namespace {

// Across its calibration and many re-anchorings the book's clock stays within microseconds
// of the monotonic clock read around it, and never goes back.
TEST(BookClock, FollowsTheMonotonicClockAndNeverGoesBack) {
    Book::BookClock clock;
    // The furthest, in ns, that a reading may fall before the earlier monotonic read or after the
    // later one.
    constexpr std::int64_t slack_ns = 5000;
    std::int64_t last = 0, worst = 0;
    const std::int64_t start = Book::monotonic_ns();
    // Reads for 20 ms of monotonic time, 1000 bracketed readings per check of the elapsed time.
    while (Book::monotonic_ns() - start < 20000000) {
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t before = Book::monotonic_ns();
            const std::int64_t now = clock.now();
            const std::int64_t after = Book::monotonic_ns();
            // Each reading must be at or after the one before it.
            ASSERT_GE(now, last);
            last = now;
            // before - now is how early a reading was, and now - after is how late; only the worst
            // of either is kept.
            worst = std::max({worst, before - now, now - after});
        }
    }
    EXPECT_LE(worst, slack_ns) << "the furthest a reading strayed outside the clock read around it, in ns";
}

// Unlike the differential test's trade type, this one also compares each trade's id and aggressor
// side.
struct Fill {
    std::uint64_t id, maker, taker;
    std::int64_t price, quantity;
    Side aggressor;
    bool operator==(const Fill&) const = default;
};

std::vector<Fill> fills(const std::vector<Book::Trade>& trades) {
    std::vector<Fill> out;
    for (const auto& t : trades) out.push_back({t.id, t.maker_order_id, t.taker_order_id, t.price, t.quantity, t.aggressor_side});
    return out;
}

// Results kept from call to call report what fresh ones do: the same ids, flags and fills
// (a refusal or a quiet add leaves no fills from the call before), and the books agree.
TEST(OrderBookKeptResults, AgreeWithResultsByValue) {
    // Both books get the same calls: by_value through the overloads that return a fresh result,
    // and kept through the overloads that fill the same two result objects every time.
    book_probe::Recorder heard_by_value, heard_kept;
    auto by_value = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("X"), &heard_by_value);
    auto kept = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("X"), &heard_kept);
    Book::AddOrderResult added;
    Book::ModifyOrderResult modified;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const Side side = rng() % 2 ? Side::Buy : Side::Sell;
        // Picks any of the first five OrderType values.
        const auto type = static_cast<OrderType>(rng() % 5);
        // Prices run 95..105, and one time in 50 they run -5..5, so Limit refusals occur.
        const std::int64_t price = 95 + static_cast<std::int64_t>(rng() % 11) - (rng() % 50 == 0 ? 100 : 0);
        // Quantity runs -1..10, so zero and negative quantities get refused.
        const std::int64_t quantity = static_cast<std::int64_t>(rng() % 12) - 1;
        if (rng() % 4 == 0) {
            // Ranges up to next_order_id + 1, so some ids were never issued and others are already
            // gone.
            const std::uint64_t id = 1 + rng() % (by_value->next_order_id + 1);
            const auto want = by_value->modify_order(id, price, quantity);
            kept->modify_order(id, price, quantity, modified);
            ASSERT_EQ(modified.accepted, want.accepted);
            ASSERT_EQ(modified.new_order_id, want.new_order_id);
            // A refused modify must show no trades left over from the previous call.
            ASSERT_EQ(fills(modified.trades), fills(want.trades));
        } else {
            const auto want = by_value->add_order(side, type, price, quantity, Book::Exchange::Binance);
            kept->add_order(side, type, price, quantity, Book::Exchange::Binance, added);
            ASSERT_EQ(added.order_id, want.order_id);
            ASSERT_EQ(added.accepted, want.accepted);
            ASSERT_EQ(fills(added.trades), fills(want.trades));
        }
    }
    // Both listeners must have heard the same events in the same order.
    EXPECT_EQ(heard_kept.events, heard_by_value.events);
    // More than 1000 trades shows the flow really matched orders and did not merely rest them.
    EXPECT_GT(by_value->trade_count, 1000u) << "the flow trades";
    check_invariants(*kept);
}

}  // namespace
