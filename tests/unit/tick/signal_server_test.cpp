#include "tick/signal_server.h"

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tick/rings.h"

namespace {

TEST(SignalText, SymbolAndSlotPaddedToFourDigitsThenTrue) {
    struct Case {
        std::int64_t symbol, slot;
        const char* text;
    };
    const Case cases[] = {
        {7, 2, "00070002True"},
        {0, 0, "00000000True"},
        {99, 12, "00990012True"},
        {10000, 1, "100000001True"},  // more digits when the number needs them
    };
    for (const Case& c : cases) EXPECT_EQ(signal_text(StrategySignal{true, c.symbol, c.slot}), c.text);
}

// A real WebSocket peer: Debian's python3-websockets. It sends a text and a binary message
// (which the server must ignore), prints each message received, and with a count of 0 waits
// for the server to go away and prints "closed".
const char* const kClient = R"(
import asyncio, sys, websockets
async def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    async with websockets.connect(f"ws://127.0.0.1:{port}/any/target", open_timeout=10) as ws:
        try:
            await ws.send("hello")
            await ws.send(b"\x00\x01")
            for _ in range(n):
                print(await asyncio.wait_for(ws.recv(), 10), flush=True)
            if n == 0:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            print("closed", flush=True)
asyncio.run(main())
)";

class Client {
public:
    Client(std::uint16_t port, int messages) {
        const std::string command = "timeout 30 /usr/bin/python3 client.py " + std::to_string(port) + " " +
                                    std::to_string(messages) + " 2>&1";
        pipe_ = ::popen(command.c_str(), "r");
    }
    ~Client() {
        if (pipe_ != nullptr) output();
    }
    // Everything it printed, once it has ended.
    std::string output() {
        std::string out;
        char chunk[256];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe_)) > 0;) out.append(chunk, n);
        ::pclose(pipe_);
        pipe_ = nullptr;
        return out;
    }

private:
    FILE* pipe_ = nullptr;
};

void pushSignals(std::initializer_list<std::pair<std::int64_t, std::int64_t>> signals) {
    for (auto [symbol, slot] : signals) ASSERT_TRUE(web_socket_queue.try_push(StrategySignal{true, symbol, slot}));
}

// The server on a loopback port of its own, run as thread 3 runs it.
class SignalServerTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        writeFile("client.py", kClient);
        StrategySignal stale;
        while (web_socket_queue.try_pop(stale)) {
        }
    }

    void start(std::uint16_t port = 0) {
        std::promise<std::uint16_t> bound;
        server_ = std::jthread([this, port, &bound](std::stop_token stop) {
            serve_signals(stop, {boost::asio::ip::address_v4::loopback(), port},
                          [&](const Listener& listener, const std::shared_ptr<SharedState>& state) {
                              state_ = state;
                              bound.set_value(listener.port());
                          });
        });
        port_ = bound.get_future().get();
    }

    std::jthread server_;
    std::shared_ptr<SharedState> state_;
    std::uint16_t port_ = 0;
};

TEST_F(SignalServerTest, TwoClientsGetTheSameTextsInOrderAndOneLeavingDisturbsNoOther) {
    start();
    ASSERT_NE(port_, 0);
    Client leaving(port_, 3), staying(port_, 6);
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 2; }));
    pushSignals({{7, 2}, {0, 0}, {99, 12}});
    EXPECT_EQ(leaving.output(), "00070002True\n00000000True\n00990012True\n");
    EXPECT_TRUE(waitFor([&] { return state_->joined() == 1; })) << "a client that leaves is released";
    pushSignals({{10000, 1}, {1, 1}, {2, 2}});
    EXPECT_EQ(staying.output(),
              "00070002True\n00000000True\n00990012True\n100000001True\n00010001True\n00020002True\n");
}

TEST_F(SignalServerTest, AtStopEveryConnectionIsReleased) {
    start();
    Client waiting(port_, 0);
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 1; }));
    server_.request_stop();
    server_.join();
    EXPECT_EQ(waiting.output(), "closed\n") << "no session outlives the server";
}

TEST_F(SignalServerTest, ATakenPortIsReportedOnceAndSignalsStillDrain) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    testing::internal::CaptureStderr();
    start(port);
    EXPECT_EQ(port_, 0) << "not listening";
    pushSignals({{1, 0}, {2, 0}});
    EXPECT_TRUE(waitFor([] { return web_socket_queue.empty(); })) << "the timer drains the ring";
    const auto asked = std::chrono::steady_clock::now();
    server_.request_stop();
    server_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WebSocket server: cannot bind port " + std::to_string(port) +
                       ": Address already in use; no client can connect\n");
    ::close(taken);
}

// What the server answers a raw upgrade request with: the status line and, when asked to wait
// for it, whether it then closed the connection (within 5 s).
struct Answer {
    std::string status;
    bool closed = false;
};

Answer answerTo(std::uint16_t port, const std::string& request, bool awaitClose) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    Answer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return answer;
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char chunk[1024];
    ssize_t n = 0;
    while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0)
        got.append(chunk, static_cast<std::size_t>(n));
    answer.status = got.substr(0, got.find("\r\n"));
    if (n > 0 && awaitClose) {
        while ((n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0) {
        }
    }
    answer.closed = n == 0;
    ::close(fd);
    return answer;
}

std::string upgradeRequest(const std::string& host, const std::string& key) {
    return "GET /any HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A request whose Host is no host name or whose Sec-WebSocket-Key is not the base64 of 16
// bytes is a bad handshake, answered 400 and closed like the ones the WebSocket library
// refuses itself; it never joins.
TEST_F(SignalServerTest, AnUpgradeWithABadHostOrKeyIsAnswered400AndClosed) {
    start();
    const std::string host = "127.0.0.1:" + std::to_string(port_), key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string ff_fe("\xff\xfe", 2);
    struct Case {
        std::string request;
        const char* why;
    };
    const Case bad[] = {
        {upgradeRequest(ff_fe, ff_fe), "bytes 0xff 0xfe in both"},
        {upgradeRequest(host, ff_fe + "dGhlIHNhbXBsZSBub25j=="), "bytes 0xff 0xfe in the key"},
        {upgradeRequest(host, "dGhlIHNhbXBsZSBub25jZQ"), "a key of 22 characters"},
        {upgradeRequest(host, "dGhlIHNhbXBsZSBub25jZQAA"), "a key of 18 bytes"},
        {upgradeRequest(host, "dGhlIHNhbXBsZSBub25j!Q=="), "a key outside the alphabet"},
        {upgradeRequest(ff_fe, key), "bytes 0xff 0xfe in the Host"},
        {upgradeRequest("", key), "an empty Host"},
        {upgradeRequest("user@127.0.0.1", key), "user information in the Host"},
        {upgradeRequest("127.0.0.1:99999", key), "a port too high"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "two Hosts"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "no key, which the library refuses itself"},
    };
    for (const Case& c : bad) {
        const Answer answer = answerTo(port_, c.request, true);
        EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request") << c.why;
        EXPECT_TRUE(answer.closed) << c.why;
    }
    EXPECT_EQ(state_->joined(), 0u);

    for (const std::string& good : {host, std::string("localhost"), std::string("[::1]:6969")}) {
        const Answer answer = answerTo(port_, upgradeRequest(good, key), false);
        EXPECT_EQ(answer.status, "HTTP/1.1 101 Switching Protocols") << good;
    }
}

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A Beast client on a small receive buffer, so that the server's writes to it stick as soon as
// it stops reading.
struct BeastClient {
    explicit BeastClient(std::uint16_t port) {
        ws.next_layer().open(net::ip::tcp::v4());
        ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
        ws.next_layer().connect({net::ip::address_v4::loopback(), port});
        ws.handshake("127.0.0.1", "/");
    }
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws{ioc};
};

void pushUntilDrained(std::int64_t count, StrategySignal (*signal)(std::int64_t)) {
    for (std::int64_t i = 0; i < count; ++i)
        while (!web_socket_queue.try_push(signal(i))) {
        }
    ASSERT_TRUE(waitFor([] { return web_socket_queue.empty(); }, std::chrono::seconds(60)));
}

// Without a cap the texts for a client that stops reading would pile up in the server without
// bound; with it the client finds only the newest ones once it reads again.
TEST_F(SignalServerTest, AClientThatStopsReadingKeepsOnlyItsNewestTexts) {
    start();
    BeastClient client(port_);
    auto& ws = client.ws;
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 1; }));

    constexpr std::int64_t kSignals = 2'000'000;
    const auto signal = [](std::int64_t i) { return StrategySignal{true, i / 10000, i % 10000}; };
    pushUntilDrained(kSignals, signal);

    const timeval patience{5, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    const std::string newest = signal_text(signal(kSignals - 1));
    std::int64_t received = 0;
    std::string text;
    for (boost::system::error_code error; text != newest && !error; ++received) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer, error);
        text = boost::beast::buffers_to_string(buffer.data());
    }
    EXPECT_EQ(text, newest) << "the newest text is never the one dropped";
    EXPECT_LT(received, kSignals / 2);
}

// The server's own end of client's connection, found among this process's descriptors.
int serverSideOf(const websocket::stream<net::ip::tcp::socket>& client) {
    const auto near = client.next_layer().local_endpoint();
    const auto far = client.next_layer().remote_endpoint();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) == far.port() && ntohs(peer.sin_port) == near.port()) return fd;
    }
    return -1;
}

StrategySignal numberedSignal(std::int64_t i) { return StrategySignal{true, i / 10000, i % 10000}; }

// The number i of numberedSignal(i) that text names; -1 for a text that is none.
std::int64_t signalNumber(const std::string& text) {
    if (text.size() != 12 || text.substr(8) != "True") return -1;
    std::int64_t n = 0;
    for (char c : text.substr(0, 8)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Once a client's connection holds a write, the texts waiting behind it are dropped oldest
// first, but the one being written must stay where the write reads it: a signal text is short
// enough to lie inside its string, so moving that string (as erasing next to it in a deque
// does) leaves the write reading freed or reused memory.
TEST_F(SignalServerTest, TheTextHeldUpByAStalledClientArrivesWhole) {
    start();
    BeastClient client(port_);
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 1; }));
    const int server = serverSideOf(client.ws);
    ASSERT_GE(server, 0);
    const int small = 4096;  // the kernel's least: the writes stick after a few hundred texts
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    constexpr std::int64_t kSignals = 100'000;
    pushUntilDrained(kSignals, numberedSignal);

    const timeval patience{5, 0};
    ::setsockopt(client.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::int64_t received = 0, previous = -1;
    for (boost::system::error_code error; previous != kSignals - 1; ++received) {
        boost::beast::flat_buffer buffer;
        client.ws.read(buffer, error);
        ASSERT_FALSE(error) << error.message() << " after " << received << " texts";
        const std::string text = boost::beast::buffers_to_string(buffer.data());
        const std::int64_t number = signalNumber(text);
        ASSERT_GT(number, previous) << "text " << received << " \"" << text << "\" follows signal " << previous;
        previous = number;
    }
    EXPECT_LT(received, kSignals / 4) << "the client's connection held the writes up";
}

// A client that stopped reading and then ends its side leaves at once; the write it holds up
// must not keep its session, and the server's descriptor, for as long as it keeps the socket.
TEST_F(SignalServerTest, AClientThatStoppedReadingAndEndsItsSideIsLetGo) {
    start();
    BeastClient client(port_);
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 1; }));
    ASSERT_GE(serverSideOf(client.ws), 0);
    // Long texts have heap buffers, so that a write left over a released text is seen by the
    // address sanitizer.
    pushUntilDrained(200'000, [](std::int64_t i) { return StrategySignal{true, 1'000'000'000'000 + i, i}; });

    ::shutdown(client.ws.next_layer().native_handle(), SHUT_WR);
    EXPECT_TRUE(waitFor([&] { return state_->joined() == 0; }));
    // Found by its two ports, not by a count of descriptors: the sanitizers' runtimes open and
    // close descriptors of their own meanwhile.
    EXPECT_TRUE(waitFor([&] { return serverSideOf(client.ws) < 0; }, std::chrono::seconds(5)))
        << "the server closed its side";
}

// Clients have nothing to say: a message up to the limit is read and dropped, one byte more
// closes that client with "too big" before its payload is kept.
TEST_F(SignalServerTest, AMessagePastTheReadLimitClosesThatClientOnly) {
    start();
    BeastClient staying(port_), talking(port_);
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 2; }));
    talking.ws.binary(true);
    talking.ws.write(net::buffer(std::string(WebSocketSession::kReadLimit, 'x')));
    pushSignals({{1, 2}});
    for (BeastClient* client : {&staying, &talking}) {
        boost::beast::flat_buffer buffer;
        client->ws.read(buffer);
        EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "00010002True");
    }

    talking.ws.write(net::buffer(std::string(WebSocketSession::kReadLimit + 1, 'x')));
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    talking.ws.read(buffer, error);
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(talking.ws.reason().code, websocket::close_code::too_big);
    EXPECT_TRUE(waitFor([&] { return state_->joined() == 1; }));
    pushSignals({{3, 4}});
    staying.ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "00030004True");
}

// Handing a text to every session is slower than the forwarder fills the ring: a tick that
// drained until the ring was empty would never end under a flood, and no text would be written.
TEST_F(SignalServerTest, AFloodOfSignalsNeverKeepsTheServerFromWriting) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "it measures throughput";
#endif
    start();
    BeastClient client(port_);
    std::vector<std::unique_ptr<BeastClient>> stalled;  // they make handing over slower still
    for (int i = 0; i < 8; ++i) stalled.push_back(std::make_unique<BeastClient>(port_));
    ASSERT_TRUE(waitFor([&] { return state_->joined() == 9; }));
    std::jthread flood([](std::stop_token stop) {
        for (std::int64_t i = 0; !stop.stop_requested(); ++i) web_socket_queue.try_push(StrategySignal{true, 1, i % 100});
    });
    const timeval patience{5, 0};
    ::setsockopt(client.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int received = 0;
    for (boost::system::error_code error; received < 200 && std::chrono::steady_clock::now() < until; ++received) {
        boost::beast::flat_buffer buffer;
        client.ws.read(buffer, error);
        if (error) break;
    }
    EXPECT_EQ(received, 200) << "texts reach the client within seconds while the flood goes on";
}

// Ticks keep a 1 ms beat measured from deadline to deadline: re-arming 1 ms after each tick
// had run, between naps of a polling loop, spaced them 1.15 ms and more. One signal is put in
// the ring a little after the last one was taken (so that the tick that took it has ended);
// the times they are seen taken space the ticks. On a busy machine this thread misses ticks,
// so a gap counts as the whole number of ticks nearest it, and its share of one tick is what is
// weighed; the median stands up to the rest.
TEST_F(SignalServerTest, TheBroadcastTickKeepsAOneMillisecondBeat) {
    start();
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> taken;
    // 500 beats, or as many as a starved machine gives in 5 s.
    const auto until = clock::now() + std::chrono::seconds(5);
    ASSERT_TRUE(web_socket_queue.try_push(StrategySignal{true, 1, 1}));
    while (clock::now() < until && taken.size() < 500) {
        if (!web_socket_queue.empty()) continue;
        taken.push_back(clock::now());
        while (clock::now() - taken.back() < std::chrono::microseconds(200)) {
        }
        ASSERT_TRUE(web_socket_queue.try_push(StrategySignal{true, 1, 1}));
    }
    ASSERT_GT(taken.size(), 100u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < taken.size(); ++i) {
        const double gap = std::chrono::duration<double, std::micro>(taken[i] - taken[i - 1]).count();
        gaps.push_back(gap / std::max(1.0, std::round(gap / 1000.0)));
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double median = gaps[gaps.size() / 2];
    // Re-arming after the tick gave 1035 to 1070 here, busy or not; the beat gives 1000 within 1.
    EXPECT_GT(median, 980.0);
    EXPECT_LT(median, 1020.0);
}

// A text must not wait for the client's delayed ack behind the one before it.
TEST_F(SignalServerTest, EveryAcceptedConnectionHasNagleOff) {
    start();
    BeastClient client(port_);
    const int server = serverSideOf(client.ws);
    ASSERT_GE(server, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

}  // namespace
