#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "book/book_clock.h"
#include "book/free_slot_stack.h"
#include "book/level_index.h"
#include "book/level_node_pool.h"
#include "book/order_index.h"
#include "book/zero_page_array.h"

// Per-symbol limit order books with price-time priority. Prices and quantities are signed
// fixed point, the decimal value times 100,000,000; time stamps are nanoseconds of the
// monotonic clock. A book has no lock: one thread at a time drives it and hears its events.
// The internals a caller need not hold in mind (clock, level node pool, zero-page array, order
// index, free-slot stack, level index) have headers of their own beside this one.
namespace Book {

enum class Side : std::uint8_t { Buy = 0, Sell = 1 };
enum class OrderType : std::uint8_t { Limit = 0, Market = 1, IOC = 2, FOK = 3, PostOnly = 4 };
enum class Exchange : std::uint8_t { Binance = 1, Zerodha = 2 };
enum class OrderStatus : std::uint8_t { New = 0, PartiallyFilled = 1, Filled = 2, Cancelled = 3 };

// An instrument code of at most 23 characters, NUL-terminated and zero-filled to 24 bytes.
// All 24 bytes are the value: symbols that differ after the NUL are different symbols.
struct Symbol {
    char data[24];

    // The first 23 characters of text at most, the rest zero.
    static Symbol from_text(std::string_view text) {
        Symbol s{};
        std::memcpy(s.data, text.data(), text.size() < 23 ? text.size() : 23);
        return s;
    }
    std::string_view text() const { return {data, ::strnlen(data, sizeof data)}; }
    friend bool operator==(const Symbol& a, const Symbol& b) {
        return std::memcmp(a.data, b.data, sizeof a.data) == 0;
    }
};
static_assert(sizeof(Symbol) == 24 && alignof(Symbol) == 1);

struct alignas(64) Order {
    std::uint64_t id;
    std::int64_t price;  // a Market order holds INT64_MAX buying, INT64_MIN selling
    std::int64_t quantity;
    std::int64_t remaining;
    std::int64_t timestamp;
    std::uint64_t prev_id;  // neighbours in the price level, by id; 0 for none
    std::uint64_t next_id;
    Side side;
    OrderType type;
    OrderStatus status;
    Exchange exchange;
    Symbol symbol;
};

struct alignas(64) PriceLevel {
    std::int64_t price;
    std::int64_t total_quantity;  // sum of the remaining quantities of its orders
    std::int32_t order_count;
    std::uint64_t head_id;  // oldest order, matched first
    std::uint64_t tail_id;
};

struct Trade {
    std::uint64_t id;
    std::uint64_t maker_order_id;
    std::uint64_t taker_order_id;
    std::int64_t price;  // the maker's price
    std::int64_t quantity;
    std::int64_t timestamp;
    Side aggressor_side;
};

// Best bid and offer; a side that is empty reads as price 0 and quantity 0.
struct BBO {
    std::int64_t best_bid;
    std::int64_t best_ask;
    std::int64_t bid_quantity;
    std::int64_t ask_quantity;
    std::int64_t timestamp;
};

struct AddOrderResult {
    std::uint64_t order_id = 0;  // 0 when refused
    bool accepted = false;
    std::vector<Trade> trades;  // in fill order
};

struct ModifyOrderResult {
    bool accepted = false;
    std::uint64_t new_order_id = 0;
    std::vector<Trade> trades;
};

struct CancelResult {
    bool found = false;
    bool cancelled = false;
};

// The listener of a book. It is called synchronously on the thread that changes the book,
// with references into the book's pool and locals: it must not keep them, nor change the
// book from inside a call.
class OrderBookCallbacks {
public:
    virtual ~OrderBookCallbacks() = default;
    virtual void on_trade(const Trade&) {}
    virtual void on_bbo_update(const BBO&) {}
    virtual void on_order_added(const Order&) {}
    virtual void on_order_cancelled(const Order&) {}
    virtual void on_order_filled(const Order&) {}
};


// What a book costs in resident memory, besides its levels (their map nodes and their index
// by price, a few hundred bytes a level, kept for the most levels it has held at once): at most
// BOOK_FIXED_BYTES plus BOOK_BYTES_PER_ORDER for each order it has held at once, however
// many orders it has seen. Its pool, index and free-slot stack are touched in huge pages
// (2 MiB) where the kernel gives them: the index's 8 MiB are touched in full once 512Ki ids
// are issued, the pool and the stack only as deep as the most orders held at once.
inline constexpr std::size_t BOOK_FIXED_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t BOOK_BYTES_PER_ORDER = 200;

// One symbol's book. It is large (its pool has ORDER_POOL_SIZE cache-line slots), so it is
// made on the heap; the pool is fresh zero pages, so an untouched slot costs no memory.
// The fields are open for inspection; only the operations below change them.
class alignas(64) OrderBook {
public:
    struct DepthLevel {
        std::int64_t price;
        std::int64_t total_quantity;
        std::int32_t order_count;
    };
    using BidSide = std::map<std::int64_t, PriceLevel, std::greater<std::int64_t>,
                             LevelAllocator<std::pair<const std::int64_t, PriceLevel>>>;
    using AskSide = std::map<std::int64_t, PriceLevel, std::less<std::int64_t>,
                             LevelAllocator<std::pair<const std::int64_t, PriceLevel>>>;

    // The listener is not owned and may be null.
    OrderBook(const Symbol& symbol, OrderBookCallbacks* callbacks);
    OrderBook(const OrderBook&) = delete;
    OrderBook& operator=(const OrderBook&) = delete;

    // Refuses (id 0, no event) a quantity <= 0, a Limit price <= 0, an exhausted pool, and a
    // FOK order the crossing levels cannot fill (its id stays used). A remainder that does
    // not rest is dropped; a Limit remainder whose level total would leave the int64 range
    // is dropped too and the result is not accepted.
    AddOrderResult add_order(Side side, OrderType type, std::int64_t price, std::int64_t quantity,
                             Exchange exchange);
    // The same into a result the caller keeps, whose trade list keeps its room from call to
    // call: a caller that adds order after order allocates nothing for the fills.
    void add_order(Side side, OrderType type, std::int64_t price, std::int64_t quantity, Exchange exchange,
                   AddOrderResult& result);
    CancelResult cancel_order(std::uint64_t id);
    // Cancel and replace: the new order has a new id and loses its queue place; if it is
    // refused, the old one is gone all the same.
    ModifyOrderResult modify_order(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity);
    void modify_order(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity,
                      ModifyOrderResult& result);

    // Back to a fresh book (ids start again at 1) without per-order events; publishes the BBO.
    void clear();

    // Best level first, at most n rows; n < 0 raises std::length_error.
    std::vector<DepthLevel> bid_depth(int n) const;
    std::vector<DepthLevel> ask_depth(int n) const;
    BBO build_bbo() const;  // stamped now
    BBO build_bbo(std::int64_t timestamp) const;

    // Steps of add_order: match a taker against the opposite side, and one fill.
    std::vector<Trade> match_order(Order& taker);
    void fill_order(Order& maker, Order& taker, std::int64_t quantity, std::vector<Trade>& trades);

private:
    LevelNodePool level_nodes_;  // before the sides, which give their nodes back to it

public:
    Symbol symbol;
    OrderBookCallbacks* callbacks;
    BidSide bids;
    AskSide asks;
    OrderIndex order_index;
    ZeroPageArray<Order> pool;
    FreeSlotStack free_slots;

    // Statistics, except the two ids: each holds the last id issued.
    alignas(64) std::uint64_t next_order_id = 0;
    std::uint64_t next_trade_id = 0;
    std::uint64_t orders_accepted = 0;
    std::uint64_t orders_cancelled = 0;
    std::uint64_t orders_filled = 0;
    std::uint64_t trade_count = 0;
    std::uint64_t traded_volume = 0;  // wraps modulo 2^64

private:
    LevelIndex<BidSide>& levels_of(BidSide&) { return bid_levels_; }
    LevelIndex<AskSide>& levels_of(AskSide&) { return ask_levels_; }

    template <typename SideMap>
    [[gnu::flatten]] void match_side(SideMap& side, Order& taker, std::vector<Trade>& trades);
    // The steps of a fill are inlined into the sweep, which runs them once per maker.
    template <typename SideMap>
    [[gnu::always_inline]] Order* remove_from_level(SideMap& side, Order& order, std::int64_t quantity, bool leaves);
    template <typename SideMap>
    bool rest(SideMap& side, Order& order);
    // Both return the order after the one that leaves its level, when it is in the index:
    // the next maker of a sweep, found once.
    [[gnu::always_inline]] Order* unlink(Order& order, PriceLevel& level);
    // A fill against a maker on side, the side opposite to the taker.
    template <typename SideMap>
    [[gnu::always_inline]] Order* fill(SideMap& side, Order& maker, Order& taker, std::int64_t quantity,
                                       std::vector<Trade>& trades);
    // add_order with the fills gathered in trades (cleared first); returns the order id, 0
    // when refused, and sets accepted.
    std::uint64_t add_into(Side side, OrderType type, std::int64_t price, std::int64_t quantity, Exchange exchange,
                           bool& accepted, std::vector<Trade>& trades);
    std::uint64_t modify_into(std::uint64_t id, std::int64_t new_price, std::int64_t new_quantity, bool& accepted,
                              std::vector<Trade>& trades);
    void match_into(Order& taker, std::vector<Trade>& trades);
    bool fok_can_fill(const Order& order) const;
    // Removes the order from the index and gives its slot back.
    void release(Order& order);
    void publish_bbo();
    // Every order ends with one; a book without a listener builds nothing.
    void publish_bbo(std::int64_t timestamp) {
        if (callbacks) callbacks->on_bbo_update(build_bbo(timestamp));
    }
    void reset_counters();

    BookClock clock_;
    std::vector<Trade> trade_buffer_;  // the fills of an order added by value
    LevelIndex<BidSide> bid_levels_;
    LevelIndex<AskSide> ask_levels_;
};

}  // namespace Book
