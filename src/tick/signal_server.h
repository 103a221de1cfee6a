#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tick/session_stream.h"
#include "tick/packets.h"

// Thread 3, the WebSocket signal server (signal text: doc/signal_text.md). A pure
// broadcaster on TCP port 6969: about once a millisecond its timer drains web_socket_queue
// and sends each signal's text to every joined client; what clients send is read and
// discarded. Every handler runs on thread 3, which runs its I/O context (waiting in the kernel
// between events, never napping); at stop it drops every session and returns without close
// messages.

constexpr std::uint16_t kSignalPort = 6969;

// "SSSSTTTTTrue": the symbol and the strategy slot in decimal, each padded with "0" to four
// characters (more digits when the number needs them), then "True".
std::string signal_text(const StrategySignal& signal);

class WebSocketSession;

// The texts of one broadcast tick, in the order their signals were taken; built once and shared,
// never changed, by every session that still has some of them to write.
class SignalBatch {
public:
    // Adds signal's text, framed as one text message.
    void append(SignalFramer& framer, const StrategySignal& signal);
    std::size_t size() const { return ends_.size(); }
    // The frames of the texts from the i-th on, one after the other.
    boost::asio::const_buffer frames_from(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return boost::asio::buffer(frames_.data() + begin, frames_.size() - begin);
    }

private:
    std::string frames_;             // the frames one after the other
    std::vector<std::size_t> ends_;  // where each ends in frames_
};

// What the listener, the sessions and the timer share. sessions keeps each joined session
// alive until it leaves (or the server stops).
struct SharedState {
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;  // in join order

    // Removes session from the list; one that is not in it changes nothing.
    void leave(const std::shared_ptr<WebSocketSession>& session);
    std::size_t joined();
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Opens, binds and listens on endpoint (address reuse on, backlog 4096). A failed step
    // prints one line on standard error naming the port and the reason; such a listener
    // never accepts, and the server goes on with its timer.
    Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint endpoint, std::shared_ptr<SharedState> state);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return listening_; }
    std::uint16_t port() const;  // the bound port; 0 when not listening
    void do_accept();

private:
    void on_accept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<SharedState> state;
    boost::asio::steady_timer retry_;  // re-arms a failed accept after a short pause
    bool listening_ = false;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    // Texts a client may have waiting; beyond that the oldest waiting one is dropped, so a
    // client that stops reading cannot make the queue grow without bound.
    static constexpr std::size_t kMaxQueued = 4096;
    // The largest message a client may send (clients have nothing to say): a longer one
    // closes that client at its frame header, before its payload is buffered.
    static constexpr std::size_t kReadLimit = 16 * 1024;

    WebSocketSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<SharedState> state);
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Sets the time-outs (handshake 30 s, idle 300 s with pings) and the read limit and
    // starts the handshake: the upgrade request is read and its Host and Sec-WebSocket-Key
    // checked first; a request that fails is answered 400 and the connection closed.
    void start();
    void on_accept(boost::system::error_code error);
    void do_read();
    void on_read(boost::system::error_code error, std::size_t bytes);
    // Hands the session a tick's texts; each is written as a text message of its own, after
    // the texts handed before them. Never blocks. Only on the one thread that runs the server's
    // handlers (the broadcast tick does).
    void send(const std::shared_ptr<const SignalBatch>& batch);

private:
    void on_request(boost::system::error_code error, std::size_t bytes);
    void refuse(const char* why);
    // Writes the oldest waiting batch's frames in one go.
    void write_next();
    void leave();
    // Drops the oldest waiting texts until at most kMaxQueued wait, the ones being written
    // counted.
    void trim();

    // A batch and the first of its texts still waiting.
    struct Waiting {
        std::shared_ptr<const SignalBatch> batch;
        std::size_t next;
    };

    boost::beast::websocket::stream<SessionStream> ws;
    std::shared_ptr<SharedState> state;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
    // The batch whose last `written_` frames are being written, held until they are sent: the
    // write reads them where they lie in the batch.
    std::shared_ptr<const SignalBatch> writing_batch_;
    std::size_t written_ = 0;
    std::deque<Waiting> queue_;  // the texts waiting behind them, oldest first
    std::size_t waiting_ = 0;    // how many texts queue_ holds
    bool writing_ = false;
    bool left_ = false;
};

// Thread 3: pins itself to processor id and serves port 6969 on every IPv4 interface.
void init_web_sockets(std::stop_token stop, int id);

// The server's loop on endpoint, until stop. onListening, when given, is called once with the
// listener before the loop starts (tests learn the bound port from it).
void serve_signals(std::stop_token stop, boost::asio::ip::tcp::endpoint endpoint,
                   const std::function<void(const Listener&, const std::shared_ptr<SharedState>&)>& onListening = {});
