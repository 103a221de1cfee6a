#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange_settings.h"

// Client connections to the exchange: one verified TLS 1.2 stream (server name sent, chain
// checked against the platform's trust store, which OpenSSL's SSL_CERT_FILE may replace, and
// the certificate's name checked against the host), then HTTP or a WebSocket over it.
//
// A connection is driven by the one thread that calls it; each call blocks until its step is
// done. Every wait is bounded by the ConnectionLimits, and every wait looks at its stop check
// each limits.poll: when the check says stop, the connection is closed and the call throws
// Stopped. A call whose stop check already says stop makes no connection. Errors are thrown as
// boost::system::system_error (network, TLS, WebSocket; a time limit is beast::error::timeout,
// an answer or message over its size limit the library's body_limit or message_too_big) or
// std::runtime_error, their text naming the step and the peer ("TLS handshake with host:port:
// ...").
//
// The name lookup runs on a short thread of its own, because the system's resolver cannot be
// cut short: a lookup that outlives its connect limit or a stop request is left to finish on
// that thread, which touches nothing but its own result, so exit never waits for a name server.
namespace ExchangeNet {

using StopCheck = std::function<bool()>;

struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the connection was stopped") {}
};

// A private I/O context and TLS context with one TCP+TLS stream; the base of both clients.
class TlsSession {
public:
    TlsSession(ExchangeSettings::HostPort endpoint, const ExchangeSettings::ConnectionLimits& limits, StopCheck stop);
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Resolves, connects to the endpoints in turn, and makes the verified TLS handshake.
    void open_tls(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream);

    using Clock = std::chrono::steady_clock;

    // Starts one asynchronous operation with a handler (error_code, ...) and drives the I/O
    // context until it completes; returns its error, beast::error::timeout once deadline has
    // passed. lowest is closed when the stop check fires or at the deadline.
    template <typename Start>
    boost::system::error_code await(boost::beast::tcp_stream& lowest, Start&& start,
                                    Clock::time_point deadline = Clock::time_point::max()) {
        bool done = false;
        boost::system::error_code result;
        start([&](boost::system::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        if (drive(lowest, done, deadline)) result = boost::beast::error::timeout;
        return result;
    }

    // "host:port", for error texts.
    std::string peer() const { return endpoint.host + ":" + endpoint.port; }

    const ExchangeSettings::HostPort endpoint;
    const ExchangeSettings::ConnectionLimits limits;
    boost::asio::io_context ioc;
    boost::asio::ssl::context tls;

private:
    // Whether the deadline closed the connection.
    bool drive(boost::beast::tcp_stream& lowest, bool& done, Clock::time_point deadline);
    std::vector<boost::asio::ip::tcp::endpoint> lookup(Clock::time_point deadline);
    void check_stop();
    StopCheck stop_;
    bool stopped_ = false;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// One GET over its own connection; the answer's body is read whole (at most limits.body_max)
// within limits.response. The connection is closed when the call returns, without a TLS shutdown.
HttpReply https_get(const ExchangeSettings::HostPort& endpoint, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const ExchangeSettings::ConnectionLimits& limits, StopCheck stop);

// A WebSocket client over the verified stream, with keep-alive pings and an idle limit
// (limits.stream_idle): a peer that neither sends nor answers pings ends the stream. A message
// must be whole within limits.message of its first bytes and hold at most limits.message_max.
class WebSocketClient {
public:
    WebSocketClient(ExchangeSettings::HostPort endpoint, const ExchangeSettings::ConnectionLimits& limits,
                    StopCheck stop);

    // TLS, then the upgrade with Host = the host name (without port) and target.
    void open(const std::string& target);

    // The next message's bytes as text. Throws when the stream closes, fails, times out or
    // the message is over its size.
    std::string read();

    // Drops the connection without a close handshake.
    void drop();

private:
    TlsSession session_;
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer buffer_;
};

// A pool task that made connections calls this when it ends: the worker thread lives on, and
// OpenSSL's per-thread state would otherwise stay until the process exits.
void release_thread_state();

}  // namespace ExchangeNet
