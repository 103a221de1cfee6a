#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "book/market_data_handler.h"
#include "book/order_book.h"
#include "exchange/exchange_settings.h"

// Keeps one symbol's order book in step with the exchange: open the depth stream and buffer
// it, load the REST snapshot, replay the buffered updates newer than it, then follow the
// stream while the update ids run on. A break clears the book and starts over after a pause,
// at most max_resync_attempts times. Wire formats: doc/exchange_frames.md.
//
// Threads: the driver (run) and each cycle run on the calling thread (a pool worker); each
// cycle starts one stream thread and joins it on every way out. Every call into the handler
// holds handler->mutex. The engine's exit (engine_stop) ends a running sync within
// limits.poll: its connections are closed and run() returns.
namespace BinanceHandler {

// Observers, each called only when set.
struct BinanceSyncCallbacks {
    std::function<void(std::uint64_t last_update_id)> on_snapshot;  // cycle thread, after loading
    std::function<void()> on_synced;                                // cycle thread, once live
    std::function<void(std::uint64_t U, std::uint64_t u, const std::string& text)> on_update;  // stream thread
    std::function<void(int attempt)> on_resync;                     // driver, before a resync cycle
    std::function<void(const std::string& message)> on_error;       // driver: "Max resync attempts exceeded."
};

namespace detail {

struct DepthUpdate {
    std::uint64_t first_update_id = 0;  // "U"
    std::uint64_t final_update_id = 0;  // "u"
    std::string raw;                    // the whole message text
    bool end_marker = false;            // appended once when the stream thread ends
};

// One cycle's buffer; mutex also guards the switch to live.
struct SyncBuffer {
    std::deque<DepthUpdate> updates;
    std::mutex mutex;
    std::condition_variable cv;
};

struct SyncState {
    std::atomic<bool> synced{false};
    std::atomic<bool> resync_needed{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> ws_failed{false};
    std::atomic<std::uint64_t> last_update_id{0};
};

}  // namespace detail

class BinanceSync {
public:
    // The handler must outlive the sync; symbol is its book's key (at most 23 characters).
    BinanceSync(Book::MarketDataHandler* handler_, const Book::Symbol& symbol_) : handler(handler_), symbol(symbol_) {}
    BinanceSync(const BinanceSync&) = delete;
    BinanceSync& operator=(const BinanceSync&) = delete;

    // The driver: cycles until one ends without asking for a resync, the resyncs are used up
    // (on_error), stop is set or the engine exits. Any other error leaves as
    // std::runtime_error "some error occured " + its message. An end by a failure (snapshot,
    // stream, resyncs used up) prints one line on standard error:
    // "[ERROR] BinanceSync SYMBOL snapshot error: ", "... depth stream error: " or
    // "... resync error: ", then the reason.
    void run();

    // One cycle; true when a continuity break asks for a resync.
    bool run_one_sync_cycle(const Book::Symbol& symbol);

    // The stream thread's body: buffers until the cycle goes live (at most
    // limits.buffered_max bytes: past that the stream fails), then feeds the book.
    void ws_loop(const Book::Symbol& symbol, detail::SyncBuffer& buffer, detail::SyncState& state);

    // Loads the snapshot's levels (quantity > 0) into the book as Limit orders and returns its
    // lastUpdateId. Throws on every network, HTTP (status other than 200) or format failure;
    // levels loaded before a format failure stay.
    std::uint64_t fetch_snapshot(const Book::Symbol& symbol);

    Book::MarketDataHandler* handler;
    Book::Symbol symbol;
    std::int32_t depth_limit = 5000;
    std::int32_t sample_every = 10;
    std::int32_t max_messages = -1;
    std::int32_t max_resync_attempts = 5;
    std::int32_t resync_backoff_ms = 1500;
    BinanceSyncCallbacks callbacks;
    std::atomic<bool> stop{false};  // set by the max_messages rule
    ExchangeSettings::ConnectionLimits limits;
    std::stop_token engine_stop;  // the engine's exit; none by default

private:
    bool stopping() const { return stop.load() || engine_stop.stop_requested(); }
    void report_failure();

    std::string failure_;  // why the last cycle ended, when a failure ended it
    std::atomic<bool> large_text_{false};  // a body or message past kLargeText was read
};

// The snapshot's message parsing, apart from the network: loads the levels of body (the REST
// reply's JSON text) with a quantity above 0 into handler's book of (Binance, symbol), as
// fetch_snapshot does, and returns lastUpdateId. Takes handler.mutex. Throws on a body that is
// not JSON (nesting past 32 included: no tree is built) or lacks an unsigned lastUpdateId, and
// on a bad level (levels before it stay).
std::uint64_t load_snapshot(Book::MarketDataHandler& handler, const Book::Symbol& symbol, const std::string& body);

// "U" and "u" of one depth-stream message, read without a tree or an allocation. Throws on a
// text that is not JSON (nesting past 32 included) or lacks either as an unsigned number.
std::pair<std::uint64_t, std::uint64_t> depth_update_ids(const std::string& text);

// The stream target of a symbol: "/ws/" + the symbol in lower case + "@depth".
std::string depth_stream_target(const Book::Symbol& symbol);
// The snapshot target: "/api/v3/depth?symbol=" + symbol + "&limit=" + limit.
std::string snapshot_target(const Book::Symbol& symbol, std::int32_t limit);

}  // namespace BinanceHandler
