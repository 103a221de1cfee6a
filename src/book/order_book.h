#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

// Per-symbol limit order books with price-time priority. Prices and quantities are signed
// fixed point, the decimal value times 100,000,000; time stamps are nanoseconds of the
// monotonic clock. A book has no lock: one thread at a time drives it and hears its events.
namespace Book {

// Nanoseconds of the monotonic clock, the time stamp of orders, trades and updates.
std::int64_t monotonic_ns();

// The monotonic clock as a book reads it, once per call: through the processor's time stamp
// counter, which costs a third of a clock_gettime here. The counter is scaled by a rate
// measured against monotonic_ns() over the clock's first millisecond and re-anchored to it
// every 2^21 counts (about a millisecond), so a reading stays within a fraction of a
// microsecond of monotonic_ns() and never goes back. Until the rate is known, and where the
// kernel does not keep time by the counter itself, every reading is monotonic_ns().
// One thread at a time, like the book that owns it.
class BookClock {
public:
    std::int64_t now() {
#if defined(__x86_64__)
        // Where the counter is not worth reading, reading it costs as much as the clock itself.
        if (!by_counter_) return monotonic_ns();
        const std::uint64_t t = __builtin_ia32_rdtsc();
        const std::uint64_t since = t - anchor_tsc_;
        if (rate_ == 0 || since >= RESYNC_TICKS) return resync(t);
        std::int64_t ns = anchor_ns_ + static_cast<std::int64_t>((since * rate_) >> 32);
        if (ns < last_) ns = last_;
        last_ = ns;
        return ns;
#else
        return monotonic_ns();
#endif
    }

private:
    static constexpr std::uint64_t RESYNC_TICKS = std::uint64_t{1} << 21;
    static constexpr std::uint64_t SAMPLE_TICKS = std::uint64_t{1} << 14;  // a few microseconds
    std::int64_t resync(std::uint64_t tsc);
    static bool counter_usable();

    bool by_counter_ = counter_usable();

    std::uint64_t rate_ = 0;  // nanoseconds per count times 2^32; 0 until measured
    std::uint64_t anchor_tsc_ = 0;
    std::int64_t anchor_ns_ = 0;
    std::uint64_t origin_tsc_ = 0;  // the first reading, the base of the rate
    std::int64_t origin_ns_ = 0;
    std::int64_t last_ = 0;
};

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

// A fixed array of trivial elements in fresh anonymous pages: it reads as zero bytes, and a
// page costs memory only once it is written.
template <typename T>
class ZeroPageArray {
public:
    explicit ZeroPageArray(std::size_t count);
    ~ZeroPageArray();
    ZeroPageArray(const ZeroPageArray&) = delete;
    ZeroPageArray& operator=(const ZeroPageArray&) = delete;

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    std::size_t size() const { return count_; }
    // Back to zero bytes; the pages are handed back and cost nothing until written again.
    void zero();

private:
    T* data_;
    std::size_t count_;
};

inline constexpr std::size_t ORDER_POOL_SIZE = 1u << 20;

// The nodes of a book's level maps: a free list of the one node size, carved from blocks of
// 64 nodes, so that a level that comes and goes costs no call into the allocator. Blocks
// stay until the book goes: the book keeps room for the most levels it has held at once.
class LevelNodePool {
public:
    LevelNodePool() = default;
    ~LevelNodePool();
    LevelNodePool(const LevelNodePool&) = delete;
    LevelNodePool& operator=(const LevelNodePool&) = delete;

    void* take(std::size_t bytes, std::size_t align);
    void give(void* p, std::size_t bytes, std::size_t align);

private:
    struct FreeNode {
        FreeNode* next;
    };
    static constexpr std::size_t BLOCK_NODES = 64;
    FreeNode* free_ = nullptr;
    std::size_t node_bytes_ = 0;  // the size of the first node asked for; others go to new
    std::size_t node_align_ = 0;
    std::vector<void*> blocks_;
};

// A level map's allocator: single nodes from the book's pool, anything else from new.
template <typename T>
struct LevelAllocator {
    using value_type = T;
    LevelNodePool* pool;

    explicit LevelAllocator(LevelNodePool* p) : pool(p) {}
    template <typename U>
    LevelAllocator(const LevelAllocator<U>& other) : pool(other.pool) {}

    T* allocate(std::size_t n) {
        if (n == 1) return static_cast<T*>(pool->take(sizeof(T), alignof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, std::size_t n) {
        if (n == 1) return pool->give(p, sizeof(T), alignof(T));
        ::operator delete(p, std::align_val_t(alignof(T)));
    }
    template <typename U>
    bool operator==(const LevelAllocator<U>& other) const { return pool == other.pool; }
};

// What a book costs in resident memory, besides its levels (their map nodes and their index
// by price, a few hundred bytes a level, kept for the most levels it has held at once): at most
// BOOK_FIXED_BYTES plus BOOK_BYTES_PER_ORDER for each order it has held at once, however
// many orders it has seen. Its pool, index and free-slot stack are touched in huge pages
// (2 MiB) where the kernel gives them: the index's 8 MiB are touched in full once 512Ki ids
// are issued, the pool and the stack only as deep as the most orders held at once.
inline constexpr std::size_t BOOK_FIXED_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t BOOK_BYTES_PER_ORDER = 200;

// The index from order id to order: open addressing over a power-of-two table that starts
// with room for 262,144 orders and grows (doubling) past that. A book issues ids in sequence
// from 1, so an id's low bits are its home slot: live ids fall into distinct slots and
// nothing is allocated per order.
class OrderIndex {
public:
    OrderIndex();
    // Both run per fill: a live id is almost always in its home slot, which is settled here
    // without a call; a displaced one takes the full walk.
    Order* find(std::uint64_t id) const {
        const Entry& home = table_->data()[id & mask_];
        if (home.id == id && id != 0) return home.order;
        return find_displaced(id);
    }
    void insert(std::uint64_t id, Order* order) {  // id is not 0 and not present
        Entry& home = table_->data()[id & mask_];
        if (home.id == 0 && 2 * (size_ + 1) <= capacity()) {
            home = {id, order};
            ++size_;
            return;
        }
        insert_displaced(id, order);
    }
    bool erase(std::uint64_t id) {
        Entry* t = table_->data();
        const std::size_t i = id & mask_;
        // An entry at home whose follower is empty or at its own home leaves no gap to close.
        const Entry& after = t[(i + 1) & mask_];
        if (t[i].id == id && id != 0 && (after.id == 0 || (after.id & mask_) == ((i + 1) & mask_))) {
            t[i] = {0, nullptr};
            --size_;
            return true;
        }
        return erase_displaced(id);
    }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return mask_ + 1; }
    void clear();  // keeps its capacity

private:
    struct Entry {
        std::uint64_t id;  // 0 for an empty slot
        Order* order;
    };
    Order* find_displaced(std::uint64_t id) const;
    void insert_displaced(std::uint64_t id, Order* order);
    bool erase_displaced(std::uint64_t id);
    void grow();
    std::unique_ptr<ZeroPageArray<Entry>> table_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// Stack (last in, first out) of the pool slots not in use; a full stack holds 0 to
// ORDER_POOL_SIZE - 1 with the highest on top. Entries below the lowest depth the stack has
// reached since it was last filled still hold their own index and are never stored, so
// filling it writes nothing.
class FreeSlotStack {
public:
    FreeSlotStack() : slots_(ORDER_POOL_SIZE) {}
    std::uint64_t count() const { return count_; }
    std::uint32_t pop() {
        const std::uint64_t i = --count_;
        if (i < untouched_) {
            untouched_ = i;
            return static_cast<std::uint32_t>(i);
        }
        return slots_[i];
    }
    void push(std::uint32_t slot) { slots_[count_++] = slot; }
    // The slot the next pop returns; count() must not be 0.
    std::uint32_t top() const {
        const std::uint64_t i = count_ - 1;
        return i < untouched_ ? static_cast<std::uint32_t>(i) : slots_[i];
    }
    void refill() { count_ = untouched_ = ORDER_POOL_SIZE; }

private:
    ZeroPageArray<std::uint32_t> slots_;
    std::uint64_t count_ = ORDER_POOL_SIZE;
    std::uint64_t untouched_ = ORDER_POOL_SIZE;
};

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
    // Every level of one side by price, so that adds, fills and cancels find their level
    // without walking the side's tree: open addressing, at most half full, grown by doubling
    // (the one allocation, as the side holds more levels than ever before). Map iterators
    // stay valid until their level is erased, and every erase goes through erase() here.
    template <typename SideMap>
    class LevelIndex {
    public:
        using Iterator = typename SideMap::iterator;
        LevelIndex() : entries_(1024) {}
        Iterator find(SideMap& side, std::int64_t price);
        Iterator find_or_add(SideMap& side, std::int64_t price);
        void erase(SideMap& side, Iterator level);
        void clear();

    private:
        struct Entry {
            std::int64_t price = 0;  // 0 for none: levels have prices above 0
            Iterator level{};
        };
        std::size_t home(std::int64_t price) const {
            return static_cast<std::size_t>((static_cast<std::uint64_t>(price) * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        void grow();
        std::vector<Entry> entries_;
        std::size_t size_ = 0;
        unsigned shift_ = 64 - 10;
    };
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
