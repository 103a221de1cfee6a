#include "book/order_book.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Book {

OrderBook::OrderBook(const Symbol& symbol_, OrderBookCallbacks* callbacks_)
    : symbol(symbol_),
      callbacks(callbacks_),
      bids(BidSide::allocator_type(&level_nodes_)),
      asks(AskSide::allocator_type(&level_nodes_)),
      pool(ORDER_POOL_SIZE) {
    // The pool and the index are zero pages already, and the free stack starts full.
}

void OrderBook::reset_counters() {
    next_order_id = next_trade_id = orders_accepted = orders_cancelled = orders_filled = 0;
    trade_count = traded_volume = 0;
}

void OrderBook::clear() {
    bids.clear();
    asks.clear();
    bid_levels_.clear();
    ask_levels_.clear();
    order_index.clear();
    free_slots.refill();
    reset_counters();
    publish_bbo();
}

BBO OrderBook::build_bbo() const { return build_bbo(monotonic_ns()); }

BBO OrderBook::build_bbo(std::int64_t timestamp) const {
    BBO b{};
    if (!bids.empty()) {
        b.best_bid = bids.begin()->second.price;
        b.bid_quantity = bids.begin()->second.total_quantity;
    }
    if (!asks.empty()) {
        b.best_ask = asks.begin()->second.price;
        b.ask_quantity = asks.begin()->second.total_quantity;
    }
    b.timestamp = timestamp;
    return b;
}

void OrderBook::publish_bbo() {
    if (callbacks) callbacks->on_bbo_update(build_bbo(clock_.now()));
}

namespace {

template <typename SideMap>
std::vector<OrderBook::DepthLevel> depth(const SideMap& side, int n) {
    if (n < 0) throw std::length_error("vector::reserve");
    std::vector<OrderBook::DepthLevel> rows;
    // Never more rows than levels, however large n is.
    rows.reserve(std::min(static_cast<std::size_t>(n), side.size()));
    for (const auto& [price, level] : side) {
        if (rows.size() == static_cast<std::size_t>(n)) break;
        rows.push_back({level.price, level.total_quantity, level.order_count});
    }
    return rows;
}

}  // namespace

std::vector<OrderBook::DepthLevel> OrderBook::bid_depth(int n) const { return depth(bids, n); }
std::vector<OrderBook::DepthLevel> OrderBook::ask_depth(int n) const { return depth(asks, n); }

void OrderBook::release(Order& order) {
    order_index.erase(order.id);
    free_slots.push(static_cast<std::uint32_t>(&order - pool.data()));
}

bool OrderBook::fok_can_fill(const Order& order) const {
    // Counts down what is still needed, so the sum of the levels never overflows.
    std::int64_t needed = order.quantity;
    auto walk = [&](const auto& side, auto crosses) {
        for (const auto& [price, level] : side) {
            if (!crosses(price)) return false;
            if (level.total_quantity >= needed) return true;
            needed -= std::max<std::int64_t>(level.total_quantity, 0);
        }
        return false;
    };
    if (order.side == Side::Buy) return walk(asks, [&](std::int64_t p) { return p <= order.price; });
    return walk(bids, [&](std::int64_t p) { return p >= order.price; });
}

AddOrderResult OrderBook::add_order(Side side, OrderType type, std::int64_t price, std::int64_t quantity,
                                    Exchange exchange) {
    // Fills gather in a buffer the book keeps, so a sweep grows no vector fill by fill; the
    // caller's list is then made once at its final size.
    AddOrderResult result;
    result.order_id = add_into(side, type, price, quantity, exchange, result.accepted, trade_buffer_);
    if (!trade_buffer_.empty()) result.trades.assign(trade_buffer_.begin(), trade_buffer_.end());
    return result;
}

void OrderBook::add_order(Side side, OrderType type, std::int64_t price, std::int64_t quantity, Exchange exchange,
                          AddOrderResult& result) {
    result.order_id = add_into(side, type, price, quantity, exchange, result.accepted, result.trades);
}

std::uint64_t OrderBook::add_into(Side side, OrderType type, std::int64_t price, std::int64_t quantity,
                                  Exchange exchange, bool& accepted, std::vector<Trade>& trades) {
    accepted = false;
    trades.clear();
    if (quantity <= 0 || (type == OrderType::Limit && price <= 0) || free_slots.count() == 0) return 0;

    const std::uint32_t slot = free_slots.pop();
    Order& order = pool[slot];
    // Every field is written, so the slot needs no wipe first (only its padding keeps old bytes).
    order.id = ++next_order_id;
    order.price = price;
    if (type == OrderType::Market)
        order.price = side == Side::Buy ? std::numeric_limits<std::int64_t>::max()
                                        : std::numeric_limits<std::int64_t>::min();
    order.quantity = order.remaining = quantity;
    // The one clock read of the order: its fills and the BBO it leaves carry this time.
    order.timestamp = clock_.now();
    order.prev_id = order.next_id = 0;
    order.side = side;
    order.type = type;
    order.status = OrderStatus::New;
    order.exchange = exchange;
    order.symbol = symbol;
    // The next order's slot is most likely cold: start loading it while this one matches.
    if (free_slots.count() != 0) {
        const Order* next = &pool[free_slots.top()];
        __builtin_prefetch(next, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
    }

    if (type == OrderType::FOK && !fok_can_fill(order)) {
        free_slots.push(slot);
        return 0;
    }

    order_index.insert(order.id, &order);
    accepted = true;
    ++orders_accepted;
    match_into(order, trades);

    if (type == OrderType::PostOnly && !trades.empty()) {
        // Refused after the fact; the fills with the makers stand.
        accepted = false;
        trades.clear();
        release(order);
        return order.id;
    }
    if (order.remaining == 0) {
        order.status = OrderStatus::Filled;
        order_index.erase(order.id);
        ++orders_filled;
        if (callbacks) callbacks->on_order_filled(order);
        free_slots.push(slot);
        publish_bbo(order.timestamp);
        return order.id;
    }
    if (type == OrderType::Limit) {
        const bool rested = side == Side::Buy ? rest(bids, order) : rest(asks, order);
        if (rested) {
            if (callbacks) callbacks->on_order_added(order);
            publish_bbo(order.timestamp);
            return order.id;
        }
        accepted = false;
    }
    // IOC and FOK remainders, and Market and PostOnly orders that cannot rest, are dropped
    // at once so that no order holds a slot without a level.
    release(order);
    publish_bbo(order.timestamp);
    return order.id;
}

template <typename SideMap>
bool OrderBook::rest(SideMap& side, Order& order) {
    PriceLevel& level = levels_of(side).find_or_add(side, order.price)->second;
    // A new level starts at 0, so only an existing one can refuse.
    if (order.remaining > std::numeric_limits<std::int64_t>::max() - level.total_quantity) return false;
    level.price = order.price;
    order.prev_id = level.tail_id;
    order.next_id = 0;
    if (level.tail_id == 0) {
        level.head_id = order.id;
    } else if (Order* tail = order_index.find(level.tail_id)) {
        tail->next_id = order.id;
    }
    level.tail_id = order.id;
    level.total_quantity += order.remaining;
    ++level.order_count;
    return true;
}

std::vector<Trade> OrderBook::match_order(Order& taker) {
    trade_buffer_.clear();
    match_into(taker, trade_buffer_);
    if (trade_buffer_.empty()) return {};
    return {trade_buffer_.begin(), trade_buffer_.end()};
}

void OrderBook::match_into(Order& taker, std::vector<Trade>& trades) {
    if (taker.side == Side::Buy)
        match_side(asks, taker, trades);
    else
        match_side(bids, taker, trades);
}

template <typename SideMap>
void OrderBook::match_side(SideMap& side, Order& taker, std::vector<Trade>& trades) {
    while (taker.remaining > 0 && !side.empty()) {
        auto best = side.begin();
        const std::int64_t price = best->first;
        const bool crosses = taker.side == Side::Buy ? price <= taker.price : price >= taker.price;
        if (!crosses) return;
        std::uint64_t id = best->second.head_id;
        Order* following = nullptr;  // the next maker, when the fill before found it already
        while (id != 0 && taker.remaining > 0) {
            Order* found = following && following->id == id ? following : order_index.find(id);
            if (!found) break;
            Order& maker = *found;
            const std::uint64_t next = maker.next_id;
            following = fill(side, maker, taker, std::min(maker.remaining, taker.remaining), trades);
            id = next;
        }
        // fill_order removes a level it empties. One still there while the taker wants more
        // has a broken order list (an id not in the index, or counts that disagree with its
        // list); it is dropped so that matching cannot spin on it. Fills take nothing from
        // other levels, so the level is still the best one if it is there at all.
        auto level = side.begin();
        if (level != side.end() && level->first == price && (level->second.order_count == 0 || taker.remaining > 0))
            levels_of(side).erase(side, level);
    }
}

inline Order* OrderBook::unlink(Order& order, PriceLevel& level) {
    if (order.prev_id != 0) {
        if (Order* prev = order_index.find(order.prev_id)) prev->next_id = order.next_id;
    } else {
        level.head_id = order.next_id;
    }
    if (order.next_id == 0) {
        level.tail_id = order.prev_id;
        return nullptr;
    }
    Order* next = order_index.find(order.next_id);
    if (next) next->prev_id = order.prev_id;
    return next;
}

template <typename SideMap>
inline Order* OrderBook::remove_from_level(SideMap& side, Order& order, std::int64_t quantity, bool leaves) {
    // Takes quantity off the order's level; an order that leaves unlinks itself, and a level
    // that is left empty leaves its side. An order that rests in no level has nothing to do.
    // A maker is almost always at the best price.
    auto it = !side.empty() && side.begin()->first == order.price ? side.begin() : levels_of(side).find(side, order.price);
    if (it == side.end()) return nullptr;
    PriceLevel& level = it->second;
    level.total_quantity -= quantity;
    if (!leaves) return nullptr;
    Order* next = unlink(order, level);
    if (level.order_count == 0 || --level.order_count == 0) levels_of(side).erase(side, it);
    return next;
}

void OrderBook::fill_order(Order& maker, Order& taker, std::int64_t quantity, std::vector<Trade>& trades) {
    if (taker.side == Side::Buy)
        fill(asks, maker, taker, quantity, trades);
    else
        fill(bids, maker, taker, quantity, trades);
}

template <typename SideMap>
inline Order* OrderBook::fill(SideMap& side, Order& maker, Order& taker, std::int64_t quantity,
                              std::vector<Trade>& trades) {
    // The fills of one incoming order happen within the one call that took it in, so they
    // carry its time stamp: one clock read per order instead of one per fill.
    const Trade trade{++next_trade_id, maker.id, taker.id, maker.price, quantity, taker.timestamp, taker.side};
    maker.remaining -= quantity;
    taker.remaining -= quantity;
    ++trade_count;
    traded_volume += static_cast<std::uint64_t>(quantity);

    Order* const next = remove_from_level(side, maker, quantity, maker.remaining == 0);

    if (maker.remaining == 0) {
        maker.status = OrderStatus::Filled;
        order_index.erase(maker.id);
        ++orders_filled;
        if (callbacks) callbacks->on_order_filled(maker);
        free_slots.push(static_cast<std::uint32_t>(&maker - pool.data()));
    } else {
        maker.status = OrderStatus::PartiallyFilled;
    }
    taker.status = taker.remaining == 0 ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
    if (callbacks) callbacks->on_trade(trade);
    trades.push_back(trade);
    return next;
}

CancelResult OrderBook::cancel_order(std::uint64_t id) {
    Order* found = order_index.find(id);
    if (!found) return {};
    Order& order = *found;
    if (order.status == OrderStatus::Filled || order.status == OrderStatus::Cancelled) return {true, false};

    if (order.side == Side::Buy)
        remove_from_level(bids, order, order.remaining, true);
    else
        remove_from_level(asks, order, order.remaining, true);
    order.status = OrderStatus::Cancelled;
    order_index.erase(id);
    ++orders_cancelled;
    if (callbacks) callbacks->on_order_cancelled(order);
    free_slots.push(static_cast<std::uint32_t>(&order - pool.data()));
    publish_bbo();
    return {true, true};
}

ModifyOrderResult OrderBook::modify_order(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity) {
    ModifyOrderResult result;
    result.new_order_id = modify_into(id, new_price, new_quantity, result.accepted, trade_buffer_);
    if (!trade_buffer_.empty()) result.trades.assign(trade_buffer_.begin(), trade_buffer_.end());
    return result;
}

void OrderBook::modify_order(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity,
                             ModifyOrderResult& result) {
    result.new_order_id = modify_into(id, new_price, new_quantity, result.accepted, result.trades);
}

std::uint64_t OrderBook::modify_into(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity,
                                     bool& accepted, std::vector<Trade>& trades) {
    accepted = false;
    trades.clear();
    const Order* found = order_index.find(id);
    if (!found) return 0;
    const Side side = found->side;
    const OrderType type = found->type;
    const Exchange exchange = found->exchange;
    cancel_order(id);
    return add_into(side, type, new_price, new_quantity, exchange, accepted, trades);
}

}  // namespace Book
