#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the exchange on 127.0.0.1: one TLS port that answers REST requests and
// WebSocket upgrades from scripts. Each connection runs on a thread of its own, its script
// blocking as it likes; the destructor cuts every connection and joins them.
//
//   StandInExchange ex(cert, key);
//   ex.on_rest = [](const StandInExchange::Request& r, int nth) { return Reply{200, "{...}"}; };
//   ex.on_stream = [](StandInExchange::StreamPeer& peer, int nth) { peer.send("{...}"); peer.hold(); };
//
// nth counts the REST requests and the streams from 0, each kind on its own.
//
// Hostile peers: on_connection picks, per connection (counted from 0 over both kinds), where
// the stand-in breaks off (Peer); a Reply's shape makes a broken answer, and a StreamPeer sends
// messages without end or raw bytes that are no WebSocket frame.
class StandInExchange {
public:
    struct Request {
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    // What the stand-in does with a connection. Every stall lasts until the client goes or the
    // stand-in stops.
    enum class Peer {
        serve,                  // TLS, then the REST or stream script
        close_at_accept,        // TCP accepted and closed at once
        stall_at_accept,        // TCP accepted, the TLS handshake never answered
        close_mid_handshake,    // the client's hello read, then closed
        close_after_request,    // TLS done, the request (REST or upgrade) read, closed unanswered
        stall_after_request,    // the request read, never answered
        close_mid_answer,       // the status line and half a header sent, then closed
        untrusted_certificate,  // served with the chain of certificate(Peer::untrusted_certificate, ...)
        misnamed_certificate,   // likewise
    };

    // How a REST answer is sent.
    enum class Shape {
        whole,           // status, headers and the body as the HTTP library writes them (a large body after the header)
        one_write,       // status, headers and the body in one write, as servers do
        endless,         // a chunked body that never ends: a 16 KiB chunk each pace
        cut,             // Content-Length of the whole body, half of it sent, then the connection cut
        endless_header,  // header lines without end
    };

    struct Reply {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};  // before answering
        bool hang = false;                   // never answer; the connection stays open
        Shape shape = Shape::whole;
        std::chrono::milliseconds pace{0};   // between the chunks of an endless body
    };

    class StreamPeer {
    public:
        using Ws = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>&>;
        StreamPeer(Ws& ws, StandInExchange& owner, std::string target_) : target(std::move(target_)), ws_(ws), owner_(owner) {}
        // One text message; false when the client is gone.
        bool send(const std::string& text) {
            boost::system::error_code ec;
            ws_.text(true);
            ws_.write(boost::asio::buffer(text), ec);
            return !ec;
        }
        // Reads (so pings are answered) until the client goes or the stand-in stops.
        void hold() {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            while (!ec) ws_.read(buffer, ec);
        }
        // A dead peer: neither reads nor sends for d (or until the stand-in stops).
        void silent(std::chrono::milliseconds d) { owner_.wait_stopping(d); }
        // A close handshake.
        void close() {
            boost::system::error_code ec;
            ws_.close(boost::beast::websocket::close_code::normal, ec);
        }
        // One text message that never ends: frames of chunk bytes, pace apart, until the
        // client goes or the stand-in stops.
        void endless(std::size_t chunk, std::chrono::milliseconds pace) {
            const std::string part(chunk, ' ');
            boost::system::error_code ec;
            ws_.text(true);
            while (!ec && !owner_.stopping()) {
                ws_.write_some(false, boost::asio::buffer(part), ec);
                if (pace.count() > 0) owner_.wait_stopping(pace);
            }
        }
        // Bytes written as they are, past the WebSocket framing.
        bool send_raw(const std::string& bytes) {
            boost::system::error_code ec;
            boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes), ec);
            return !ec;
        }
        const std::string target;

    private:
        Ws& ws_;
        StandInExchange& owner_;
    };

    std::function<Reply(const Request&, int)> on_rest = [](const Request&, int) { return Reply{404, "{}"}; };
    std::function<void(StreamPeer&, int)> on_stream = [](StreamPeer& peer, int) { peer.hold(); };
    // Called on the connection's thread as it starts.
    std::function<Peer(int)> on_connection = [](int) { return Peer::serve; };

    // The chain that connections of kind which (untrusted_certificate, misnamed_certificate)
    // are served with. Set before the first such connection.
    void certificate(Peer which, const std::string& cert, const std::string& key) {
        auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        ctx->use_certificate_chain_file(cert);
        ctx->use_private_key_file(key, boost::asio::ssl::context::pem);
        std::lock_guard lock(mutex_);
        other_tls_[which] = std::move(ctx);
    }

    StandInExchange(const std::string& cert, const std::string& key)
        : tls_(boost::asio::ssl::context::tls_server), acceptor_(ioc_) {
        tls_.use_certificate_chain_file(cert);
        tls_.use_private_key_file(key, boost::asio::ssl::context::pem);
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    StandInExchange(const StandInExchange&) = delete;
    StandInExchange& operator=(const StandInExchange&) = delete;
    ~StandInExchange() { stop(); }

    // Cuts every connection, stops accepting and joins the connection threads. Idempotent.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
            cv_.notify_all();
        }
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accept_thread_.join();
        for (std::thread& t : connections_) t.join();
    }

    unsigned short port() const { return port_; }
    // The value for QUORCORE_BINANCE_REST_HOST / QUORCORE_BINANCE_STREAM_HOST.
    std::string host_port() const { return "localhost:" + std::to_string(port_); }

    std::vector<Request> rest_requests() {
        std::lock_guard lock(mutex_);
        return rest_;
    }
    std::vector<std::string> stream_targets() {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    int open_connections() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(live_.size());
    }
    // Waits until pred() (called under the stand-in's lock) holds, at most d.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds d = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, pred);
    }
    int connection_count_locked() const { return accepted_; }
    int rest_count_locked() const { return static_cast<int>(rest_.size()); }
    int stream_count_locked() const { return static_cast<int>(streams_.size()); }
    int live_count_locked() const { return static_cast<int>(live_.size()); }

private:
    void wait_stopping(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, d, [this] { return stopping_; });
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    // Reads and drops whatever comes until the client goes or the stand-in stops.
    template <typename Stream>
    static void drain(Stream& s) {
        char bytes[4096];
        boost::system::error_code ec;
        while (!ec) s.read_some(boost::asio::buffer(bytes), ec);
    }
    template <typename Stream>
    void answer_broken(Stream& stream, const Reply& reply, boost::system::error_code& ec) {
        namespace asio = boost::asio;
        if (reply.shape == Shape::endless_header) {
            asio::write(stream, asio::buffer(std::string("HTTP/1.1 200 OK\r\n")), ec);
            const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
            while (!ec && !stopping()) asio::write(stream, asio::buffer(line), ec);
        } else if (reply.shape == Shape::endless) {
            asio::write(stream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                         "Transfer-Encoding: chunked\r\n\r\n")), ec);
            const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
            while (!ec && !stopping()) {
                asio::write(stream, asio::buffer(chunk), ec);
                if (reply.pace.count() > 0) wait_stopping(reply.pace);
            }
        } else {  // cut
            asio::write(stream, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                             "\r\n\r\n" + reply.body.substr(0, reply.body.size() / 2)), ec);
        }
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mutex_);
            if (ec || stopping_) return;
            socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);  // as an exchange's servers do
            live_.insert(socket.native_handle());
            const int nth = accepted_++;
            cv_.notify_all();
            connections_.emplace_back([this, nth, s = std::move(socket)]() mutable { serve(std::move(s), nth); });
        }
    }

    void serve(boost::asio::ip::tcp::socket socket, int nth_connection) {
        namespace beast = boost::beast;
        namespace http = beast::http;
        const int fd = socket.native_handle();
        const Peer peer = on_connection(nth_connection);
        boost::asio::ssl::context* tls = &tls_;
        if (peer == Peer::untrusted_certificate || peer == Peer::misnamed_certificate) {
            std::lock_guard lock(mutex_);
            tls = other_tls_.at(peer).get();
        }
        boost::system::error_code ec;
        if (peer == Peer::close_at_accept) {
            ec = boost::asio::error::eof;
        } else if (peer == Peer::stall_at_accept) {
            drain(socket);
            ec = boost::asio::error::eof;
        } else if (peer == Peer::close_mid_handshake) {
            char hello[16];
            boost::asio::read(socket, boost::asio::buffer(hello), ec);
            ec = boost::asio::error::eof;
        }
        beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls);
        if (!ec) stream.handshake(boost::asio::ssl::stream_base::server, ec);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        if (!ec) http::read(stream, buffer, request, ec);
        if (!ec && peer == Peer::stall_after_request) drain(stream);
        if (!ec && peer == Peer::close_mid_answer)
            boost::asio::write(stream, boost::asio::buffer(std::string(
                beast::websocket::is_upgrade(request) ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs"
                                                      : "HTTP/1.1 200 OK\r\nContent-Le")), ec);
        if (peer == Peer::close_after_request || peer == Peer::stall_after_request || peer == Peer::close_mid_answer)
            ec = boost::asio::error::eof;
        if (!ec && beast::websocket::is_upgrade(request)) {
            StreamPeer::Ws ws(stream);
            ws.accept(request, ec);
            int nth = 0;
            {
                std::lock_guard lock(mutex_);
                nth = static_cast<int>(streams_.size());
                streams_.emplace_back(request.target());
                cv_.notify_all();
            }
            if (!ec) {
                StreamPeer peer(ws, *this, std::string(request.target()));
                on_stream(peer, nth);
            }
        } else if (!ec) {
            Request r{std::string(request.target()), {}};
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.headers[name] = std::string(field.value());
            }
            int nth = 0;
            {
                std::lock_guard lock(mutex_);
                nth = static_cast<int>(rest_.size());
                rest_.push_back(r);
                cv_.notify_all();
            }
            const Reply reply = on_rest(r, nth);
            wait_stopping(reply.hang ? std::chrono::hours(1) : reply.delay);
            if (reply.shape != Shape::whole && reply.shape != Shape::one_write) {
                answer_broken(stream, reply, ec);
            } else {
                http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
                response.set(http::field::content_type, "application/json");
                response.body() = reply.body;
                response.prepare_payload();
                if (reply.shape == Shape::one_write) {
                    // Only the header goes through the stream operator: serialising a large body
                    // that way takes longer than the client's answer limit under the sanitizers.
                    std::ostringstream head;
                    head << response.base();
                    const std::string text = head.str() + response.body();
                    boost::asio::write(stream, boost::asio::buffer(text), ec);
                } else {
                    http::write(stream, response, ec);
                }
            }
        }
        std::lock_guard lock(mutex_);
        ::shutdown(fd, SHUT_RDWR);
        live_.erase(fd);
        cv_.notify_all();
        // The socket closes when stream goes, after the fd left live_: a new connection
        // that reuses the number registers again.
    }

    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread accept_thread_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int accepted_ = 0;
    std::map<Peer, std::unique_ptr<boost::asio::ssl::context>> other_tls_;
    std::set<int> live_;
    std::vector<Request> rest_;
    std::vector<std::string> streams_;
};
