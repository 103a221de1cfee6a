#include "tick/signal_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "base/thread_pinning.h"
#include "tick/port_readiness.h"
#include "tick/rings.h"
#include "tick/upgrade_request.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(1);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// Signals one tick takes at most: as many as the ring holds, so what was waiting when the tick
// began. Draining until the ring is empty would never end while the forwarder refills it
// faster than the texts are handed over, and the writes posted meanwhile could never run.
constexpr std::size_t kTakenPerTick = decltype(web_socket_queue)::capacity - 1;

// The timer's handler: hands what web_socket_queue holds to every session as one batch, then
// waits again. The period runs from the last deadline, not from the end of the tick, so ticks
// keep to a 1 ms beat; one that fell more than a period behind starts the beat anew from now.
struct BroadcastTick {
    std::stop_token stop;
    std::shared_ptr<SharedState> state;
    net::steady_timer* timer;
    SignalFramer* framer;

    void operator()(error_code error) const {
        if (error || stop.stop_requested()) return;
        StrategySignal signal;
        std::shared_ptr<SignalBatch> batch;
        for (std::size_t taken = 0; taken < kTakenPerTick && web_socket_queue.try_pop(signal); ++taken) {
            if (!batch) batch = std::make_shared<SignalBatch>();
            batch->append(*framer, signal);
        }
        if (batch) {
            const std::shared_ptr<const SignalBatch> shared = std::move(batch);
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& session : state->sessions) session->send(shared);
        }
        const auto now = net::steady_timer::clock_type::now();
        auto next = timer->expiry() + kTickPeriod;
        if (next + kTickPeriod < now) next = now;
        timer->expires_at(next);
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

SignalFramer::SignalFramer() : ws_(ioc_.get_executor()) {
    // Any well-formed upgrade opens the stream; its answer is dropped with the memory.
    ws_.next_layer().in =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ws_.accept();
    ws_.next_layer().out.clear();
    ws_.text(true);
}

void SignalFramer::frame(std::string_view text, std::string& into) {
    ws_.write(net::buffer(text.data(), text.size()));
    into += ws_.next_layer().out;
    ws_.next_layer().out.clear();
}

void SignalBatch::append(SignalFramer& framer, const StrategySignal& signal) {
    framer.frame(signal_text(signal), frames_);
    ends_.push_back(frames_.size());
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
    // A signal goes out the moment its tick writes it; Nagle would hold it for the client's
    // delayed ack (40 ms).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<WebSocketSession>(std::move(socket), state)->start();
    do_accept();
}

WebSocketSession::WebSocketSession(tcp::socket socket, std::shared_ptr<SharedState> state)
    : ws(std::move(socket)), state(std::move(state)) {}

void WebSocketSession::start() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = std::chrono::seconds(300);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kReadLimit);
    // The request is read here rather than by the handshake, so that its fields can be checked
    // before it is answered; the same limits apply (the parser's defaults, the 30 s).
    request_.emplace();
    beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
    http::async_read(ws.next_layer(), buffer, *request_,
                     beast::bind_front_handler(&WebSocketSession::on_request, shared_from_this()));
}

void WebSocketSession::on_request(error_code error, std::size_t) {
    if (error) return;  // not a request, too long, too slow: the connection closes with the session
    // From here the WebSocket stream keeps the time (its handshake and idle time-outs).
    beast::get_lowest_layer(ws).expires_never();
    const auto& request = request_->get();
    const auto field = [&request](http::field name) {
        const auto value = request[name];
        return std::string_view(value.data(), value.size());
    };
    if (request.count(http::field::host) != 1 || !is_host_header(field(http::field::host))) return refuse("bad Host");
    if (request.count(http::field::sec_websocket_key) != 1 || !is_websocket_key(field(http::field::sec_websocket_key)))
        return refuse("bad Sec-WebSocket-Key");
    ws.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
}

// Answers the request 400 as the WebSocket library answers the malformed ones it finds itself,
// and closes the connection once the answer is out.
void WebSocketSession::refuse(const char* why) {
    auto& response = refusal_.emplace(http::status::bad_request, request_->get().version());
    response.set(http::field::server, BOOST_BEAST_VERSION_STRING);
    response.body() = why;
    response.prepare_payload();
    beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
    http::async_write(ws.next_layer(), response, [self = shared_from_this()](error_code, std::size_t) {
        auto& stream = beast::get_lowest_layer(self->ws);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    });
}

void WebSocketSession::on_accept(error_code error) {
    if (error) return;  // never joined; the connection closes with the last holder
    request_.reset();
    // A client waits for the answer before it sends frames: whatever came with its request is
    // none of its messages.
    buffer.consume(buffer.size());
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
    waiting_ = 0;
    state->leave(shared_from_this());
    // A client that stopped reading would hold that write, and with it this session and its
    // descriptor, for as long as it keeps the connection: closing ends the write.
    beast::get_lowest_layer(ws).close();
}

void WebSocketSession::send(const std::shared_ptr<const SignalBatch>& batch) {
    // Called by the broadcast tick, on the one thread that runs every session's handlers: one
    // entry per tick, whatever the number of texts, so sessions that stopped reading cost the
    // tick next to nothing.
    if (left_ || batch->size() == 0) return;
    queue_.push_back(Waiting{batch, 0});
    waiting_ += batch->size();
    if (!writing_) write_next();
    trim();
}

void WebSocketSession::trim() {
    // The oldest texts still waiting make room; the ones being written count too.
    const std::size_t written = writing_ ? written_ : 0;
    while (waiting_ != 0 && waiting_ + written > kMaxQueued) {
        Waiting& oldest = queue_.front();
        const std::size_t drop = std::min(oldest.batch->size() - oldest.next, waiting_ + written - kMaxQueued);
        oldest.next += drop;
        waiting_ -= drop;
        if (oldest.next == oldest.batch->size()) queue_.pop_front();
    }
}

void WebSocketSession::write_next() {
    Waiting oldest = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    writing_batch_ = std::move(oldest.batch);
    written_ = writing_batch_->size() - oldest.next;
    waiting_ -= written_;
    ws.next_layer().write_frames(writing_batch_->frames_from(oldest.next), [self = shared_from_this()](error_code error) {
        self->writing_ = false;
        self->writing_batch_.reset();
        // A failed write needs nothing more: the read side sees the broken connection.
        if (error) {
            self->queue_.clear();
            self->waiting_ = 0;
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
        SignalFramer framer;
        timer.expires_after(kTickPeriod);
        timer.async_wait(BroadcastTick{stop, state, &timer, &framer});

        // Runs until stop: the context waits in the kernel for the next accept, read, write or
        // tick and handles it at once.
        const auto guard = net::make_work_guard(ioc);
        const std::stop_callback stopping(stop, [&ioc] { ioc.stop(); });
        while (!stop.stop_requested()) {
            try {
                ioc.run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "WebSocket server: %s\n", e.what());
            }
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
    // The port is settled once the listener is built, listening or with its line printed; a
    // server that ended before that has printed its line too.
    bool settled = false;
    const auto announce = [&settled](const Listener&, const std::shared_ptr<SharedState>&) {
        settled = true;
        PortReadiness::settled();
    };
    serve_signals(stop, tcp::endpoint(net::ip::address_v4::any(), kSignalPort), announce);
    if (!settled) PortReadiness::settled();
}
