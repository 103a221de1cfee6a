/*
 * Drives OrderBook and a vector-based ReferenceBook with the same random add, cancel and modify
 * calls, seed by seed, and compares them after every step. The comparison covers order ids, accept
 * flags, trades and their ids, the order id counter, full depth on both sides, the BBO, and the
 * last BBO event the Recorder heard. seen converts the book's trades and depth rows into the
 * reference's plain types, and expect_same compares one result. check_invariants then inspects the
 * book's internal structure after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "book/book_probe.h"
#include "book/order_book.h"

// The book against an obviously correct one: resting orders in a vector, each match a linear
// scan for the best price and then the oldest order.
namespace {

using Book::OrderType;
using Book::Side;

// remaining shrinks with each fill; an order is removed from resting_ once it reaches 0.
struct RefOrder {
    std::uint64_t id;
    Side side;
    std::int64_t price;
    std::int64_t remaining;
};

// The defaulted == compares all four fields, so the book must match each trade's maker, taker,
// maker price and quantity, in the same order.
struct RefTrade {
    std::uint64_t maker, taker;
    std::int64_t price, quantity;
    bool operator==(const RefTrade&) const = default;
};

// The defaults (id 0, not accepted, no trades) are the result for every refusal.
struct RefResult {
    std::uint64_t id = 0;
    bool accepted = false;
    std::vector<RefTrade> trades;
};

struct RefRow {
    std::int64_t price, total;
    std::int32_t count;
    bool operator==(const RefRow&) const = default;
};

class ReferenceBook {
public:
    // Quantity and Limit price are checked before an id is drawn, so those refusals use no id. The
    // FOK check comes after the id is drawn, so a refused FOK still uses one up.
    RefResult add(Side side, OrderType type, std::int64_t price, std::int64_t quantity) {
        RefResult r;
        if (quantity <= 0 || (type == OrderType::Limit && price <= 0)) return r;
        const std::uint64_t id = ++last_id_;
        // An extreme price makes crosses true for every opposite order, so a Market order sweeps
        // all levels.
        if (type == OrderType::Market) price = side == Side::Buy ? INT64_MAX : INT64_MIN;
        auto crosses = [&](const RefOrder& o) {
            // A buy crosses asks at or below its price; a sell crosses bids at or above it.
            return o.side != side && (side == Side::Buy ? o.price <= price : o.price >= price);
        };
        // Sums every crossing order first, so an FOK is refused before any trade unless its full
        // quantity can fill.
        if (type == OrderType::FOK) {
            std::int64_t available = 0;
            for (const RefOrder& o : resting_)
                if (crosses(o)) available += o.remaining;
            if (available < quantity) return r;
        }
        r.id = id;
        r.accepted = true;
        std::int64_t left = quantity;
        // Each pass does a linear scan for the best crossing maker, fills as much as it can at the
        // maker's price, and stops when the taker is filled or nothing crosses.
        while (left > 0) {
            std::optional<std::size_t> best;
            for (std::size_t i = 0; i < resting_.size(); ++i) {
                if (!crosses(resting_[i])) continue;
                if (!best) {
                    best = i;
                    continue;
                }
                const RefOrder& b = resting_[*best];
                const RefOrder& o = resting_[i];
                // Better means a lower ask for a buy or a higher bid for a sell. At equal prices
                // the lower, older id wins: with bids 1 and 2 both at 100, a sell trades with 1
                // first.
                const bool better = side == Side::Buy ? o.price < b.price : o.price > b.price;
                if (better || (o.price == b.price && o.id < b.id)) best = i;
            }
            if (!best) break;
            RefOrder& maker = resting_[*best];
            const std::int64_t q = std::min(left, maker.remaining);
            r.trades.push_back({maker.id, id, maker.price, q});
            maker.remaining -= q;
            left -= q;
            // Filled makers leave at once, so a later pass never picks an order with nothing left.
            if (maker.remaining == 0) resting_.erase(resting_.begin() + static_cast<std::ptrdiff_t>(*best));
        }
        // A PostOnly that traded is refused and reports no trades, but the makers' remaining
        // quantities stay reduced, so their fills stand.
        if (type == OrderType::PostOnly && !r.trades.empty()) {
            r.accepted = false;
            r.trades.clear();
        } else if (left > 0 && type == OrderType::Limit) {
            resting_.push_back({id, side, price, left});
        }
        return r;
    }

    bool cancel(std::uint64_t id) {
        auto it = std::find_if(resting_.begin(), resting_.end(), [&](const RefOrder& o) { return o.id == id; });
        if (it == resting_.end()) return false;
        resting_.erase(it);
        return true;
    }

    // The original leaves the book first and comes back as a new Limit with a new id, so it loses
    // its queue place. An unknown id returns the refusal default without drawing an id. If the new
    // add is refused, the original stays gone.
    RefResult modify(std::uint64_t id, std::int64_t price, std::int64_t quantity) {
        auto it = std::find_if(resting_.begin(), resting_.end(), [&](const RefOrder& o) { return o.id == id; });
        if (it == resting_.end()) return {};
        const Side side = it->side;
        resting_.erase(it);
        return add(side, OrderType::Limit, price, quantity);  // only Limit orders rest
    }

    // Groups resting orders by price into total and count, then sorts best first: bids descending,
    // asks ascending, which is the order bid_depth and ask_depth report.
    std::vector<RefRow> depth(Side side) const {
        std::vector<RefRow> rows;
        for (const RefOrder& o : resting_) {
            if (o.side != side) continue;
            auto row = std::find_if(rows.begin(), rows.end(), [&](const RefRow& r) { return r.price == o.price; });
            if (row == rows.end())
                rows.push_back({o.price, o.remaining, 1});
            else
                row->total += o.remaining, ++row->count;
        }
        std::sort(rows.begin(), rows.end(), [&](const RefRow& a, const RefRow& b) {
            return side == Side::Buy ? a.price > b.price : a.price < b.price;
        });
        return rows;
    }

    std::uint64_t last_id() const { return last_id_; }
    const std::vector<RefOrder>& resting() const { return resting_; }

private:
    std::vector<RefOrder> resting_;
    std::uint64_t last_id_ = 0;
};

// Converts the book's trades into RefTrade so whole vectors compare with ==.
std::vector<RefTrade> seen(const std::vector<Book::Trade>& trades) {
    std::vector<RefTrade> out;
    for (const Book::Trade& t : trades) out.push_back({t.maker_order_id, t.taker_order_id, t.price, t.quantity});
    return out;
}

// Converts the book's depth rows into RefRow, keeping price, total and order count.
std::vector<RefRow> seen(const std::vector<Book::OrderBook::DepthLevel>& levels) {
    std::vector<RefRow> out;
    for (const auto& l : levels) out.push_back({l.price, l.total_quantity, l.order_count});
    return out;
}

// Trades are compared as a whole vector; the failure message gives only the two lengths.
void expect_same(const RefResult& got, const RefResult& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.accepted, want.accepted);
    EXPECT_TRUE(got.trades == want.trades) << got.trades.size() << " trades, expected " << want.trades.size();
}

TEST(OrderBookDifferential, RandomFlowsAgreeWithTheReference) {
    // Limit fills four of the eight entries, so half of the adds are Limit orders.
    constexpr OrderType types[] = {OrderType::Limit, OrderType::Limit, OrderType::Limit, OrderType::Limit,
                                   OrderType::Market, OrderType::IOC, OrderType::FOK, OrderType::PostOnly};
    book_probe::Recorder recorder;
    // One book serves every seed. clear resets it between seeds, and the check that next_order_id
    // equals a fresh reference's last_id requires clear to restart the ids as well.
    auto book = std::make_unique<Book::OrderBook>(Book::Symbol::from_text("ETHUSDT"), &recorder);
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        book->clear();
        ReferenceBook ref;
        std::uint64_t trade_ids = 0;
        // Each seed stops at its first failure, so one disagreement does not cascade into hundreds
        // of reports.
        for (int step = 0; step < 1500 && !::testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int what = pick(0, 99);
            // Prices cluster so that orders cross often; a few quantities and prices are invalid.
            const std::int64_t price = pick(95, 105) - (pick(0, 49) == 0 ? 105 : 0);
            // Quantity runs 0..20, and one time in 50 it is 5 lower, so zero and negative
            // quantities both occur.
            const std::int64_t quantity = pick(0, 20) - (pick(0, 49) == 0 ? 5 : 0);
            recorder.events.clear();
            // what in 0..64 adds, 65..84 cancels and 85..99 modifies: roughly 65, 20 and 15
            // percent.
            if (what < 65) {
                const Side side = pick(0, 1) ? Side::Buy : Side::Sell;
                const OrderType type = types[pick(0, 7)];
                const auto got = book->add_order(side, type, price, quantity, Book::Exchange::Binance);
                expect_same({got.order_id, got.accepted, seen(got.trades)}, ref.add(side, type, price, quantity));
                // Trade ids run on without gaps across calls, so each returned trade must carry
                // the next id of the running count.
                for (const Book::Trade& t : got.trades) EXPECT_EQ(t.id, ++trade_ids);
                // A PostOnly that traded uses trade ids but returns no trades, so the count is
                // taken again from the book.
                if (type == OrderType::PostOnly) trade_ids = book->next_trade_id;
            } else {
                // Mostly live ids, sometimes one that is gone or was never issued.
                std::uint64_t id = ref.last_id() + 1;
                // Nine times in ten this picks a resting id. Otherwise, half the time, it picks
                // any issued id, which may already be filled or cancelled.
                if (!ref.resting().empty() && pick(0, 9) != 0)
                    id = ref.resting()[static_cast<std::size_t>(pick(0, static_cast<int>(ref.resting().size()) - 1))].id;
                else if (ref.last_id() > 0 && pick(0, 1))
                    id = static_cast<std::uint64_t>(pick(1, static_cast<int>(ref.last_id())));
                if (what < 85) {
                    const auto got = book->cancel_order(id);
                    const bool want = ref.cancel(id);
                    EXPECT_EQ(got.found, want);
                    EXPECT_EQ(got.cancelled, want);
                } else {
                    const auto got = book->modify_order(id, price, quantity);
                    const RefResult want = ref.modify(id, price, quantity);
                    expect_same({got.new_order_id, got.accepted, seen(got.trades)}, want);
                    // Modify trades are compared but their ids are not checked, so the running
                    // count is taken from the book.
                    trade_ids = book->next_trade_id;
                }
            }
            // next_order_id must hold the last id issued, the same value as the reference's
            // last_id.
            EXPECT_EQ(book->next_order_id, ref.last_id());
            const auto bids = ref.depth(Side::Buy), asks = ref.depth(Side::Sell);
            // INT_MAX asks for every level, so both whole sides are compared, including the order
            // count per price.
            EXPECT_TRUE(seen(book->bid_depth(INT_MAX)) == bids);
            EXPECT_TRUE(seen(book->ask_depth(INT_MAX)) == asks);
            const Book::BBO bbo = book->build_bbo();
            // An empty side must report price 0 and quantity 0.
            EXPECT_EQ(bbo.best_bid, bids.empty() ? 0 : bids[0].price);
            EXPECT_EQ(bbo.bid_quantity, bids.empty() ? 0 : bids[0].total);
            EXPECT_EQ(bbo.best_ask, asks.empty() ? 0 : asks[0].price);
            EXPECT_EQ(bbo.ask_quantity, asks.empty() ? 0 : asks[0].total);
            // Whatever the listener heard last about the BBO is the book's BBO now.
            for (auto e = recorder.events.rbegin(); e != recorder.events.rend(); ++e) {
                if (e->rfind("bbo ", 0) != 0) continue;
                EXPECT_EQ(*e, book_probe::text(bbo));
                break;
            }
            // Checks the book's internal structure after every step.
            book_probe::check_invariants(*book);
        }
    }
}

}  // namespace
