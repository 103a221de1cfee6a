#include "exchange/binance_sync.h"

#include <malloc.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "book/fixed_point.h"
#include "exchange/message_reader.h"
#include "exchange/tls_connection.h"

namespace BinanceHandler {

namespace {

// A snapshot body or stream message past this size is given back to the system when the
// task ends by a failure.
constexpr std::size_t kLargeText = 1u << 20;

// Unlike the stream's adapter, which reads such a level as 0, a snapshot level the book's
// fixed point cannot hold is a format error.
std::int64_t level_fixed_point(double value) {
    if (const auto fixed = Book::fixed_point(value)) return *fixed;
    throw std::out_of_range("a snapshot level is out of range");
}

// A missing or null side is empty. A level is an array whose first two entries are the price
// and quantity texts; more entries are ignored.
void load_side(Book::OrderBook& book, const ExchangeJson::Value& levels, const char* key, Book::Side side) {
    using ExchangeJson::Kind;
    if (levels.kind == Kind::none || levels.kind == Kind::null) return;
    if (levels.kind != Kind::array) throw std::invalid_argument(std::string("\"") + key + "\" is not an array");
    ExchangeJson::for_each_element(levels, [&](const ExchangeJson::Value& level) {
        ExchangeJson::Value entries[2];
        int count = 0;
        ExchangeJson::for_each_element(level, [&](const ExchangeJson::Value& entry) {
            if (count < 2) entries[count] = entry;
            ++count;
        });
        if (level.kind != Kind::array || count < 2)
            throw std::runtime_error("a snapshot level needs a price and a quantity");
        if (entries[0].kind != Kind::string || entries[1].kind != Kind::string)
            throw std::invalid_argument("a snapshot level's price and quantity must be texts");
        const double price = std::stod(ExchangeJson::decoded(entries[0]));
        const double quantity = std::stod(ExchangeJson::decoded(entries[1]));
        if (quantity > 0)
            book.add_order(side, Book::OrderType::Limit, level_fixed_point(price), level_fixed_point(quantity),
                           Book::Exchange::Binance);
    });
}

// An update id must be an unsigned JSON integer: converting a fraction, a negative number or
// one past 2^64 to uint64 would be undefined or wrap.
std::uint64_t update_id(const ExchangeJson::Value& value, const char* key) {
    const auto id = ExchangeJson::unsigned_integer(value);
    if (!id) throw std::invalid_argument(std::string("\"") + key + "\" is not an unsigned integer");
    return *id;
}

// Whether an update that begins at id U may go onto the book: the first one past the book's
// last id (last_id) must begin no later than the id after it, each one after that right after
// the last id of the one before (previous_u). Else the stream has a gap and the book resyncs.
bool follows(std::uint64_t U, bool have_previous, std::uint64_t previous_u, std::uint64_t last_id) {
    return have_previous ? U == previous_u + 1 : U <= last_id + 1;
}

// Sets stop and joins the stream thread on every way out of a cycle.
struct StreamThread {
    detail::SyncState& state;
    std::thread thread;
    ~StreamThread() {
        state.stop = true;
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

std::string depth_stream_target(const Book::Symbol& symbol) {
    std::string lower(symbol.text());
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "/ws/" + lower + "@depth";
}

std::string snapshot_target(const Book::Symbol& symbol, std::int32_t limit) {
    return "/api/v3/depth?symbol=" + std::string(symbol.text()) + "&limit=" + std::to_string(limit);
}

std::uint64_t BinanceSync::fetch_snapshot(const Book::Symbol& sym) {
    const ExchangeNet::HttpReply reply =
        ExchangeNet::https_get(ExchangeSettings::binance_rest_host(), snapshot_target(sym, depth_limit),
                               {{"User-Agent", "hft-client"}}, limits, [this] { return stopping(); });
    if (reply.body.size() > kLargeText) large_text_ = true;
    if (reply.status != 200)
        throw std::runtime_error("the depth snapshot answered HTTP " + std::to_string(reply.status));
    return load_snapshot(*handler, sym, reply.body);
}

std::uint64_t load_snapshot(Book::MarketDataHandler& handler, const Book::Symbol& sym, const std::string& body_text) {
    static constexpr std::string_view kKeys[] = {"lastUpdateId", "bids", "asks"};
    ExchangeJson::Value v[3];
    ExchangeJson::read_members(body_text, kKeys, v);
    const auto last_update_id = update_id(v[0], "lastUpdateId");
    std::lock_guard lock(handler.mutex);
    Book::OrderBook& book = *handler.get_or_create_book(Book::Exchange::Binance, sym);
    load_side(book, v[1], "bids", Book::Side::Buy);
    load_side(book, v[2], "asks", Book::Side::Sell);
    return last_update_id;
}

std::pair<std::uint64_t, std::uint64_t> depth_update_ids(const std::string& text) {
    static constexpr std::string_view kKeys[] = {"U", "u"};
    ExchangeJson::Value v[2];
    ExchangeJson::read_members(text, kKeys, v);
    return {update_id(v[0], "U"), update_id(v[1], "u")};
}

void BinanceSync::ws_loop(const Book::Symbol& sym, detail::SyncBuffer& buffer, detail::SyncState& state) {
    ExchangeNet::WebSocketClient ws(ExchangeSettings::binance_stream_host(), limits,
                                    [&] { return stopping() || state.stop.load(); });
    try {
        ws.open(depth_stream_target(sym));
    } catch (const ExchangeNet::Stopped&) {
        return;
    }
    {
        std::lock_guard lock(handler->mutex);
        handler->get_or_create_book(Book::Exchange::Binance, sym);
    }
    bool have_previous = false;
    std::uint64_t previous_u = 0;
    std::int64_t counted = 0;
    std::size_t buffered = 0;
    while (!stop && !state.stop) {
        std::string text;
        try {
            text = ws.read();
        } catch (const ExchangeNet::Stopped&) {
            return;
        }
        if (text.size() > kLargeText) large_text_ = true;
        const auto [U, u] = depth_update_ids(text);
        {
            std::unique_lock lock(buffer.mutex);
            if (!state.synced) {
                // A stream that outruns a slow snapshot must not fill the memory.
                buffered += text.size();
                if (buffered > limits.buffered_max)
                    throw std::runtime_error("the depth stream sent more than " + std::to_string(limits.buffered_max) +
                                             " bytes before its snapshot came");
                buffer.updates.push_back({U, u, std::move(text), false});
                lock.unlock();
                buffer.cv.notify_one();
                continue;
            }
        }
        if (u <= state.last_update_id) continue;
        if (!follows(U, have_previous, previous_u, state.last_update_id)) {
            state.resync_needed = true;
            return;
        }
        {
            std::lock_guard lock(handler->mutex);
            handler->feed(Book::Exchange::Binance, sym, text.data(), text.size());
        }
        if (callbacks.on_update) callbacks.on_update(U, u, text);
        if (sample_every > 0) ++counted;
        if (max_messages > 0 && counted >= max_messages) stop = true;
        previous_u = u;
        have_previous = true;
    }
}

bool BinanceSync::run_one_sync_cycle(const Book::Symbol& sym) {
    detail::SyncBuffer buffer;
    detail::SyncState state;
    // Written by the stream thread before ws_failed, read after it; declared before the
    // thread's owner, so it outlives the join on every way out.
    std::string stream_error;
    StreamThread stream{state, {}};
    failure_.clear();
    stream.thread = std::thread([&] {
        try {
            ws_loop(sym, buffer, state);
        } catch (const std::exception& e) {
            try {
                stream_error = e.what();
            } catch (...) {
            }
            state.ws_failed = true;
        } catch (...) {
            state.ws_failed = true;
        }
        state.stop = true;
        {
            std::lock_guard lock(buffer.mutex);
            buffer.updates.push_back({0, 0, {}, true});
        }
        buffer.cv.notify_one();
    });
    {
        std::unique_lock lock(buffer.mutex);
        buffer.cv.wait(lock, [&] { return !buffer.updates.empty(); });
    }
    if (state.ws_failed) {
        failure_ = "depth stream error: " + stream_error;
        return false;
    }

    std::uint64_t last_update_id = 0;
    try {
        last_update_id = fetch_snapshot(sym);
    } catch (const std::exception& e) {
        failure_ = std::string("snapshot error: ") + e.what();
        return false;  // the stream thread is stopped and joined on the way out
    }
    state.last_update_id = last_update_id;
    if (callbacks.on_snapshot) callbacks.on_snapshot(last_update_id);

    {
        std::lock_guard lock(buffer.mutex);
        std::deque<detail::DepthUpdate> replay;
        replay.swap(buffer.updates);
        bool applied = false;
        std::uint64_t previous_u = 0;
        for (const detail::DepthUpdate& update : replay) {
            if (update.end_marker || update.final_update_id <= last_update_id) continue;
            if (!follows(update.first_update_id, applied, previous_u, last_update_id)) {
                state.resync_needed = true;
                return true;  // stop is set and the stream joined on the way out
            }
            {
                std::lock_guard book_lock(handler->mutex);
                handler->feed(Book::Exchange::Binance, sym, update.raw.data(), update.raw.size());
            }
            applied = true;
            previous_u = update.final_update_id;
        }
        if (applied) state.last_update_id = previous_u;
        state.synced = true;
    }
    if (callbacks.on_synced) callbacks.on_synced();
    if (stream.thread.joinable()) stream.thread.join();
    if (state.ws_failed) failure_ = "depth stream error: " + stream_error;
    return state.resync_needed;
}

void BinanceSync::run() {
    try {
        for (int attempt = 0;; ++attempt) {
            if (stopping()) return;
            if (attempt > 0) {
                if (attempt > max_resync_attempts) {
                    if (callbacks.on_error) callbacks.on_error("Max resync attempts exceeded.");
                    failure_ = "resync error: Max resync attempts exceeded.";
                    report_failure();
                    return;
                }
                if (callbacks.on_resync) callbacks.on_resync(attempt);
                if (resync_backoff_ms > 0) {
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock lock(m);
                    cv.wait_for(lock, engine_stop, std::chrono::milliseconds(resync_backoff_ms), [] { return false; });
                    if (engine_stop.stop_requested()) return;
                }
                std::lock_guard lock(handler->mutex);
                handler->get_or_create_book(Book::Exchange::Binance, symbol)->clear();
            }
            if (!run_one_sync_cycle(symbol) || stopping()) {
                report_failure();
                return;
            }
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("some error occured ") + e.what());
    }
}

// One line for the task's end when it ends by a failure, not by a stop or the engine's exit.
// glibc keeps the freed heap of a large body or message; after one it is given back here
// (not after every end: a trim makes the next task fault its memory in again).
void BinanceSync::report_failure() {
    if (failure_.empty() || stopping()) return;
    if (large_text_.exchange(false)) ::malloc_trim(0);
    const std::string_view name = symbol.text();
    std::fprintf(stderr, "[ERROR] BinanceSync %.*s %s\n", static_cast<int>(name.size()), name.data(), failure_.c_str());
    std::fflush(stderr);
}

}  // namespace BinanceHandler
