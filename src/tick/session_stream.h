#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Signal frames are framed once per tick and written to every session as they are: a server's
// frames are not masked, so the bytes are the same for every client. These are the two pieces.

// Frames texts as a server's WebSocket text messages, with the WebSocket library's own framing:
// a WebSocket stream over memory, opened once, whose writes land in a string.
class SignalFramer {
public:
    SignalFramer();
    SignalFramer(const SignalFramer&) = delete;
    SignalFramer& operator=(const SignalFramer&) = delete;

    // Appends text's frame (one text message) to into.
    void frame(std::string_view text, std::string& into);

    // The memory the WebSocket stream reads its handshake from and writes its frames to.
    struct Memory {
        using executor_type = boost::asio::io_context::executor_type;
        explicit Memory(executor_type executor) : executor(executor) {}
        executor_type get_executor() { return executor; }
        executor_type executor;
        std::string in, out;
        template <class MutableBufferSequence>
        std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& error);
        template <class MutableBufferSequence>
        std::size_t read_some(const MutableBufferSequence& buffers);
        template <class ConstBufferSequence>
        std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& error);
        template <class ConstBufferSequence>
        std::size_t write_some(const ConstBufferSequence& buffers);
    };

private:
    boost::asio::io_context ioc_;  // gives the stream an executor; never run
    boost::beast::websocket::stream<Memory> ws_;
};

template <class MutableBufferSequence>
std::size_t SignalFramer::Memory::read_some(const MutableBufferSequence& buffers, boost::system::error_code& error) {
    error = {};
    if (in.empty()) {
        error = boost::asio::error::eof;
        return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(in));
    in.erase(0, n);
    return n;
}

template <class MutableBufferSequence>
std::size_t SignalFramer::Memory::read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code error;
    const std::size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
}

template <class ConstBufferSequence>
std::size_t SignalFramer::Memory::write_some(const ConstBufferSequence& buffers, boost::system::error_code& error) {
    error = {};
    const std::size_t n = boost::asio::buffer_size(buffers);
    const std::size_t at = out.size();
    out.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, n), buffers);
    return n;
}

template <class ConstBufferSequence>
std::size_t SignalFramer::Memory::write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code error;
    return write_some(buffers, error);
}

inline void teardown(boost::beast::role_type, SignalFramer::Memory&, boost::system::error_code& error) { error = {}; }

// The layer under a signal session's WebSocket stream. Its one socket write at a time carries
// either what the WebSocket library writes on its own (the handshake answer, pings, pongs, the
// close) or a run of a tick's frames (write_frames); each goes out whole before the next begins,
// so the two never mix inside a frame. One thread only (the server's).
class SessionStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    explicit SessionStream(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    executor_type get_executor() { return next_.get_executor(); }
    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }

    // Writes frames (which stay alive and unchanged until done) in full, then done(error).
    // At most one at a time.
    void write_frames(boost::asio::const_buffer frames, std::function<void(boost::system::error_code)> done) {
        frames_ = frames;
        frames_done_ = std::move(done);
        if (!busy_) start_frames();
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    // The library's own writes; it has at most one in progress. Written in full, so that a run
    // of frames never starts inside one of its frames.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
            [this](auto completion, const ConstBufferSequence& data) {
                if (busy_) {
                    own_ = std::make_unique<OwnWrite<ConstBufferSequence, decltype(completion)>>(data,
                                                                                          std::move(completion));
                    return;
                }
                start_own(data, std::move(completion));
            },
            handler, buffers);
    }

private:
    struct Pending {
        virtual ~Pending() = default;
        virtual void start(SessionStream& stream) = 0;
    };
    template <class Buffers, class Handler>
    struct OwnWrite : Pending {
        OwnWrite(const Buffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
        void start(SessionStream& stream) override { stream.start_own(buffers, std::move(handler)); }
        Buffers buffers;
        Handler handler;
    };

    template <class Buffers, class Handler>
    void start_own(const Buffers& buffers, Handler handler) {
        busy_ = true;
        boost::asio::async_write(next_, buffers,
                                 [this, handler = std::move(handler)](boost::system::error_code error, std::size_t n) mutable {
                                     busy_ = false;
                                     next();
                                     std::move(handler)(error, n);
                                 });
    }

    void start_frames() {
        busy_ = true;
        auto done = std::move(frames_done_);
        frames_done_ = nullptr;
        boost::asio::async_write(next_, frames_, [this, done = std::move(done)](boost::system::error_code error, std::size_t) {
            busy_ = false;
            next();
            done(error);
        });
    }

    // Starts what waited for the socket, the library's write first.
    void next() {
        if (own_) {
            auto own = std::move(own_);
            own->start(*this);
        } else if (frames_done_) {
            start_frames();
        }
    }

    next_layer_type next_;
    bool busy_ = false;
    std::unique_ptr<Pending> own_;  // the library's write waiting for the socket
    boost::asio::const_buffer frames_;
    std::function<void(boost::system::error_code)> frames_done_;  // set while a run of frames waits
};

// The WebSocket stream's close handshake ends the TCP connection underneath.
inline void teardown(boost::beast::role_type role, SessionStream& stream, boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SessionStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
