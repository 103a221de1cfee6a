#include "tick/signal_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/thread_pinning.h"
#include "tick/rings.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(1);
constexpr auto kPollPause = std::chrono::microseconds(100);
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// Signals one tick takes at most: as many as the ring holds, so what was waiting when the tick
// began. Draining until the ring is empty would never end while the forwarder refills it
// faster than the texts are handed over, and the writes posted meanwhile could never run.
constexpr std::size_t kTakenPerTick = decltype(web_socket_queue)::capacity - 1;

// The timer's handler: drains web_socket_queue to every session, then waits again.
struct BroadcastTick {
    std::stop_token stop;
    std::shared_ptr<SharedState> state;
    net::steady_timer* timer;

    void operator()(error_code error) const {
        if (error || stop.stop_requested()) return;
        StrategySignal signal;
        for (std::size_t taken = 0; taken < kTakenPerTick && web_socket_queue.try_pop(signal); ++taken) {
            const std::string text = signal_text(signal);
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& session : state->sessions) session->send(text);
        }
        timer->expires_after(kTickPeriod);
        timer->async_wait(*this);
    }
};

}  // namespace

std::string signal_text(const StrategySignal& signal) {
    char text[48];
    const int n = std::snprintf(text, sizeof(text), "%04lld%04lldTrue", static_cast<long long>(signal.symbol),
                                static_cast<long long>(signal.strategySlot));
    return std::string(text, static_cast<std::size_t>(n));
}

void SharedState::leave(const std::shared_ptr<WebSocketSession>& session) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (*it == session) {
            sessions.erase(it);
            return;
        }
}

std::size_t SharedState::joined() {
    std::lock_guard<std::mutex> lock(mutex);
    return sessions.size();
}

Listener::Listener(net::io_context& ioc, tcp::endpoint endpoint, std::shared_ptr<SharedState> state)
    : ioc(ioc), acceptor(ioc), state(std::move(state)), retry_(ioc) {
    error_code error;
    const char* step = "open";
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        step = "set address reuse on";
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    }
    if (!error) {
        step = "bind";
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        step = "listen on";
        acceptor.listen(4096, error);
    }
    if (error) {
        std::fprintf(stderr, "WebSocket server: cannot %s port %u: %s; no client can connect\n", step,
                     static_cast<unsigned>(endpoint.port()), error.message().c_str());
        error_code ignored;
        acceptor.close(ignored);
        return;
    }
    listening_ = true;
}

std::uint16_t Listener::port() const {
    error_code error;
    const tcp::endpoint local = acceptor.local_endpoint(error);
    return listening_ && !error ? local.port() : 0;
}

void Listener::do_accept() {
    if (!listening_) return;
    acceptor.async_accept(net::make_strand(ioc), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
        // Out of descriptors and the like: retrying at once would only spin.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([self = shared_from_this()](error_code waited) {
            if (!waited) self->do_accept();
        });
        return;
    }
    std::make_shared<WebSocketSession>(std::move(socket), state)->start();
    do_accept();
}

WebSocketSession::WebSocketSession(tcp::socket socket, std::shared_ptr<SharedState> state)
    : ws(std::move(socket)), state(std::move(state)) {}

void WebSocketSession::start() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = std::chrono::seconds(300);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kReadLimit);
    ws.async_accept(beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
}

void WebSocketSession::on_accept(error_code error) {
    if (error) return;  // never joined; the connection closes with the last holder
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sessions.push_back(shared_from_this());
    }
    do_read();
}

void WebSocketSession::do_read() {
    ws.async_read(buffer, beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
}

void WebSocketSession::on_read(error_code error, std::size_t) {
    if (error) {
        // A close handshake, a broken connection, a protocol error, a message past the limit
        // or the idle time-out: the session leaves.
        leave();
        return;
    }
    buffer.consume(buffer.size());  // what clients send is discarded unread
    do_read();
}

void WebSocketSession::leave() {
    left_ = true;
    queue_.clear();  // the text being written stays until its write completes
    state->leave(shared_from_this());
    // A client that stopped reading would hold that write, and with it this session and its
    // descriptor, for as long as it keeps the connection: closing ends the write.
    beast::get_lowest_layer(ws).close();
}

void WebSocketSession::send(const std::string& text) {
    // Called by the broadcast tick, on the one thread that runs every session's handlers: a
    // post per text and session would only queue a copy of the text behind the others.
    if (left_) return;
    // The oldest text still waiting makes room; the one being written counts too.
    if (!queue_.empty() && queue_.size() + (writing_ ? 1 : 0) >= kMaxQueued) queue_.pop_front();
    queue_.push_back(text);
    if (!writing_) write_next();
}

void WebSocketSession::write_next() {
    writing_ = true;
    writing_text_ = std::move(queue_.front());
    queue_.pop_front();
    ws.text(true);
    ws.async_write(net::buffer(writing_text_), [self = shared_from_this()](error_code error, std::size_t) {
        self->writing_ = false;
        // A failed write needs nothing more: the read side sees the broken connection.
        if (error) {
            self->queue_.clear();
            return;
        }
        if (!self->queue_.empty() && !self->left_) self->write_next();
    });
}

void serve_signals(std::stop_token stop, tcp::endpoint endpoint,
                   const std::function<void(const Listener&, const std::shared_ptr<SharedState>&)>& onListening) {
    try {
        net::io_context ioc(1);
        auto state = std::make_shared<SharedState>();
        {
            auto listener = std::make_shared<Listener>(ioc, endpoint, state);
            listener->do_accept();  // from here on its pending accept keeps it alive
            if (onListening) onListening(*listener, state);
        }
        net::steady_timer timer(ioc);
        timer.expires_after(kTickPeriod);
        timer.async_wait(BroadcastTick{stop, state, &timer});

        while (!stop.stop_requested()) {
            try {
                if (ioc.stopped()) ioc.restart();
                ioc.poll();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "WebSocket server: %s\n", e.what());
            }
            std::this_thread::sleep_for(kPollPause);
        }
        ioc.stop();
        // Joined sessions and the state hold each other; the list lets go first, then the
        // context's destruction releases what its pending operations still hold.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sessions.clear();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WebSocket server: stopped: %s\n", e.what());
    }
}

void init_web_sockets(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    serve_signals(stop, tcp::endpoint(net::ip::address_v4::any(), kSignalPort));
}
