#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tick/packets.h"

// Thread 3, the WebSocket signal server (signal text: doc/signal_text.md). A pure
// broadcaster on TCP port 6969: about once a millisecond its timer drains web_socket_queue
// and sends each signal's text to every joined client; what clients send is read and
// discarded. Every handler runs on thread 3, which polls its I/O context and sleeps 100 us
// between polls; at stop it drops every session and returns without close messages.

constexpr std::uint16_t kSignalPort = 6969;

// "SSSSTTTTTrue": the symbol and the strategy slot in decimal, each padded with "0" to four
// characters (more digits when the number needs them), then "True".
std::string signal_text(const StrategySignal& signal);

class WebSocketSession;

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
    // starts the handshake.
    void start();
    void on_accept(boost::system::error_code error);
    void do_read();
    void on_read(boost::system::error_code error, std::size_t bytes);
    // Hands the session one text; it is written after the texts handed before it, never blocks.
    // Only on the one thread that runs the server's handlers (the broadcast tick does).
    void send(const std::string& text);

private:
    void write_next();
    void leave();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::shared_ptr<SharedState> state;
    boost::beast::flat_buffer buffer;
    // The text being written stays in a member of its own until its write completes: the
    // write reads it where it lies, and a short text lies inside its string, so it must never
    // move while the waiting ones are dropped.
    std::string writing_text_;
    std::deque<std::string> queue_;  // the texts waiting behind it, oldest first
    bool writing_ = false;
    bool left_ = false;
};

// Thread 3: pins itself to processor id and serves port 6969 on every IPv4 interface.
void init_web_sockets(std::stop_token stop, int id);

// The server's loop on endpoint, until stop. onListening, when given, is called once with the
// listener before the loop starts (tests learn the bound port from it).
void serve_signals(std::stop_token stop, boost::asio::ip::tcp::endpoint endpoint,
                   const std::function<void(const Listener&, const std::shared_ptr<SharedState>&)>& onListening = {});
