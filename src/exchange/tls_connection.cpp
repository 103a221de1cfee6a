#include "exchange/tls_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ExchangeNet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void check(const boost::system::error_code& ec, const std::string& step) {
    if (ec) throw boost::system::system_error(ec, step);
}

// The most one read takes of a WebSocket message; a message is read in such parts so that its
// time limit can be kept.
constexpr std::size_t kReadPart = 64 * 1024;
// A read buffer larger than this after a message is shrunk again.
constexpr std::size_t kKeptRoom = 1u << 20;

ssl::context make_tls_context() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace

TlsSession::TlsSession(ExchangeSettings::HostPort endpoint_, const ExchangeSettings::ConnectionLimits& limits_,
                       StopCheck stop)
    : endpoint(std::move(endpoint_)), limits(limits_), tls(make_tls_context()), stop_(std::move(stop)) {}

bool TlsSession::drive(beast::tcp_stream& lowest, bool& done, Clock::time_point deadline) {
    bool timed_out = false;
    while (!done) {
        if (ioc.stopped()) ioc.restart();
        ioc.run_one_for(limits.poll);
        if (done) break;
        if (!stopped_ && stop_ && stop_()) {
            stopped_ = true;
            lowest.close();  // the pending operation completes as aborted
        } else if (!stopped_ && !timed_out && Clock::now() >= deadline) {
            timed_out = true;
            lowest.close();
        }
    }
    if (stopped_) throw Stopped();
    return timed_out;
}

void TlsSession::check_stop() {
    if (!stopped_ && stop_ && stop_()) stopped_ = true;
    if (stopped_) throw Stopped();
}

std::vector<tcp::endpoint> TlsSession::lookup(Clock::time_point deadline) {
    struct Job {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int rc = 0;
        std::vector<tcp::endpoint> found;
    };
    auto job = std::make_shared<Job>();
    // The job is shared with the lookup thread, so an abandoned lookup finishes on its own.
    std::thread([job, host = endpoint.host, port = endpoint.port] {
        int rc = 0;
        std::vector<tcp::endpoint> found;
        try {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            hints.ai_flags = AI_ADDRCONFIG;
            addrinfo* first = nullptr;
            rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &first);
            const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(rc == 0 ? first : nullptr, ::freeaddrinfo);
            for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
                tcp::endpoint at;
                if (a->ai_addr == nullptr || a->ai_addrlen > at.capacity()) continue;
                std::memcpy(at.data(), a->ai_addr, a->ai_addrlen);
                at.resize(a->ai_addrlen);
                found.push_back(at);
            }
        } catch (...) {
            rc = EAI_MEMORY;
        }
        std::lock_guard lock(job->mutex);
        job->rc = rc;
        job->found = std::move(found);
        job->done = true;
        job->done_cv.notify_all();
    }).detach();

    std::unique_lock lock(job->mutex);
    while (!job->done) {
        check_stop();
        const auto now = Clock::now();
        if (now >= deadline)
            throw boost::system::system_error(beast::error::timeout, "name lookup of " + endpoint.host);
        job->done_cv.wait_for(lock, std::min<Clock::duration>(limits.poll, deadline - now));
    }
    if (job->rc != 0) throw std::runtime_error("name lookup of " + endpoint.host + ": " + ::gai_strerror(job->rc));
    if (job->found.empty()) throw std::runtime_error("name lookup of " + endpoint.host + ": no TCP address");
    return std::move(job->found);
}

void TlsSession::open_tls(beast::ssl_stream<beast::tcp_stream>& stream) {
    check_stop();  // a task that starts after the engine's exit began connects nowhere
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    const Clock::time_point connect_by = Clock::now() + limits.connect;
    const std::vector<tcp::endpoint> found = lookup(connect_by);
    lowest.expires_at(connect_by);
    check(await(lowest, [&](auto handler) { lowest.async_connect(found, handler); }), "connect to " + peer());
    // Small requests and frames go out at once, not after the peer's delayed ack.
    lowest.socket().set_option(tcp::no_delay(true));
    if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
        throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category(),
                                          "TLS server name " + endpoint.host);
    stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
    lowest.expires_after(limits.handshake);
    check(await(lowest, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); }),
          "TLS handshake with " + peer());
    lowest.expires_never();
}

HttpReply https_get(const ExchangeSettings::HostPort& endpoint, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const ExchangeSettings::ConnectionLimits& limits, StopCheck stop) {
    TlsSession session(endpoint, limits, std::move(stop));
    beast::ssl_stream<beast::tcp_stream> stream(session.ioc, session.tls);
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    session.open_tls(stream);

    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, endpoint.host);
    for (const auto& [name, value] : headers) request.set(name, value);
    lowest.expires_after(limits.response);
    check(session.await(lowest, [&](auto handler) { http::async_write(stream, request, handler); }),
          "HTTP request to " + session.peer());
    const std::string step = "HTTP answer from " + session.peer();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;  // headers at most 8 KiB
    parser.body_limit(limits.body_max);
    // The header is read on its own: a whole-message read that gets the header and the body's first
    // bytes in one piece loses the parser's Content-Length error and takes a body of any length.
    // The declared length is held against the limit, and the body counted as it comes.
    check(session.await(lowest, [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); }),
          step);
    if (const auto length = parser.content_length(); !parser.is_done() && length && *length > limits.body_max)
        check(http::error::body_limit, step);
    while (!parser.is_done()) {
        check(session.await(lowest, [&](auto handler) { http::async_read_some(stream, buffer, parser, handler); }),
              step);
        if (parser.get().body().size() > limits.body_max) check(http::error::body_limit, step);
    }
    return {parser.get().result_int(), std::move(parser.get().body())};
}

WebSocketClient::WebSocketClient(ExchangeSettings::HostPort endpoint, const ExchangeSettings::ConnectionLimits& limits,
                                 StopCheck stop)
    : session_(std::move(endpoint), limits, std::move(stop)), ws_(session_.ioc, session_.tls) {}

void WebSocketClient::open(const std::string& target) {
    session_.open_tls(ws_.next_layer());
    ws_.set_option(beast::websocket::stream_base::timeout{session_.limits.handshake, session_.limits.stream_idle, true});
    // The size limit is kept by read(): past the library's own, it would answer a close
    // handshake and report how that ended instead of why.
    ws_.read_message_max(0);
    check(session_.await(beast::get_lowest_layer(ws_),
                         [&](auto handler) { ws_.async_handshake(session_.endpoint.host, target, handler); }),
          "WebSocket upgrade with " + session_.peer());
}

std::string WebSocketClient::read() {
    buffer_.clear();
    // The idle limit sees any byte as life; the message's own limit starts with its first part.
    auto whole_by = TlsSession::Clock::time_point::max();
    do {
        check(session_.await(
                  beast::get_lowest_layer(ws_), [&](auto handler) { ws_.async_read_some(buffer_, kReadPart, handler); },
                  whole_by),
              "WebSocket read from " + session_.peer());
        if (whole_by == TlsSession::Clock::time_point::max()) whole_by = TlsSession::Clock::now() + session_.limits.message;
        if (buffer_.size() > session_.limits.message_max)
            throw boost::system::system_error(beast::websocket::error::message_too_big,
                                              "WebSocket read from " + session_.peer());
    } while (!ws_.is_message_done());
    std::string text = beast::buffers_to_string(buffer_.data());
    // The room of a large message is given back, not kept for the rest of the stream.
    if (buffer_.capacity() > kKeptRoom) {
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
    return text;
}

void release_thread_state() { OPENSSL_thread_stop(); }

void WebSocketClient::drop() { beast::get_lowest_layer(ws_).close(); }

}  // namespace ExchangeNet
