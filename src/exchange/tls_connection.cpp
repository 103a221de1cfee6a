#include "exchange/tls_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ExchangeNet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void check(const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
}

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

void TlsSession::drive(beast::tcp_stream& lowest, bool& done) {
    while (!done) {
        if (ioc.stopped()) ioc.restart();
        ioc.run_one_for(limits.poll);
        if (!done && !stopped_ && stop_ && stop_()) {
            stopped_ = true;
            lowest.close();  // the pending operation completes as aborted
        }
    }
    if (stopped_) throw Stopped();
}

void TlsSession::open_tls(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type found;
    lowest.expires_after(limits.connect);
    check(await(lowest, [&](auto handler) {
        resolver.async_resolve(endpoint.host, endpoint.port,
                               [&found, handler](boost::system::error_code ec, tcp::resolver::results_type r) mutable {
                                   found = std::move(r);
                                   handler(ec);
                               });
    }));
    check(await(lowest, [&](auto handler) { lowest.async_connect(found, handler); }));
    // Small requests and frames go out at once, not after the peer's delayed ack.
    lowest.socket().set_option(tcp::no_delay(true));
    if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
        throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
    lowest.expires_after(limits.handshake);
    check(await(lowest, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); }));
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
    check(session.await(lowest, [&](auto handler) { http::async_write(stream, request, handler); }));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;  // body limit 8 MiB
    check(session.await(lowest, [&](auto handler) { http::async_read(stream, buffer, parser, handler); }));
    return {parser.get().result_int(), std::move(parser.get().body())};
}

WebSocketClient::WebSocketClient(ExchangeSettings::HostPort endpoint, const ExchangeSettings::ConnectionLimits& limits,
                                 StopCheck stop)
    : session_(std::move(endpoint), limits, std::move(stop)), ws_(session_.ioc, session_.tls) {}

void WebSocketClient::open(const std::string& target) {
    session_.open_tls(ws_.next_layer());
    ws_.set_option(beast::websocket::stream_base::timeout{session_.limits.handshake, session_.limits.stream_idle, true});
    check(session_.await(beast::get_lowest_layer(ws_),
                         [&](auto handler) { ws_.async_handshake(session_.endpoint.host, target, handler); }));
}

std::string WebSocketClient::read() {
    buffer_.clear();
    check(session_.await(beast::get_lowest_layer(ws_), [&](auto handler) { ws_.async_read(buffer_, handler); }));
    return beast::buffers_to_string(buffer_.data());
}

void WebSocketClient::drop() { beast::get_lowest_layer(ws_).close(); }

}  // namespace ExchangeNet
