#include "exchange/tls_connection.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "exchange/standin_fixture.h"
#include "exchange/stream_clients.h"
#include "support/wait.h"

// A name server that never answers: the test binary is linked with --wrap=getaddrinfo, and a
// lookup of a name under ".stall.test" waits until the test lets it go (or 10 s), then fails.
namespace {
std::mutex stallMutex;
std::condition_variable stallCv;
bool stallReleased = false;
std::atomic<int> stalledLookups{0};
}  // namespace

extern "C" {
int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    const std::string name = node != nullptr ? node : "";
    const std::string suffix = ".stall.test";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++stalledLookups;
        std::unique_lock lock(stallMutex);
        stallCv.wait_for(lock, std::chrono::seconds(10), [] { return stallReleased; });
        --stalledLookups;
        return EAI_AGAIN;
    }
    return __real_getaddrinfo(node, service, hints, res);
}
}

namespace {

using namespace std::chrono_literals;
using ExchangeSettings::ConnectionLimits;
using ExchangeSettings::HostPort;

using Clock = std::chrono::steady_clock;

class TlsConnection : public StandInTest {
protected:
    HostPort at(const StandInExchange& ex) const { return {"localhost", std::to_string(ex.port())}; }
    ConnectionLimits quick() const {
        ConnectionLimits l;
        l.response = 700ms;
        l.stream_idle = 600ms;
        return l;
    }
};

TEST_F(TlsConnection, GetAnswersStatusAndBodyOverAVerifiedStream) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{418, "teapot"}; };
    const auto reply = ExchangeNet::https_get(at(*exchange), "/x?a=1", {{"User-Agent", "t"}}, quick(), nullptr);
    EXPECT_EQ(reply.status, 418u);
    EXPECT_EQ(reply.body, "teapot");
}

// The peer's chain must reach a trusted root and name the host: neither is ever waived.
TEST_F(TlsConnection, UntrustedOrMisnamedCertificatesFailTheHandshake) {
    const TestCa other("quorcore-other-ca");
    const TestCa::Issued untrusted = other.issue("localhost", "localhost");
    const TestCa::Issued misnamed = testCa().issue("elsewhere", "elsewhere.invalid");
    for (const TestCa::Issued* cert : {&untrusted, &misnamed}) {
        StandInExchange ex(cert->cert, cert->key);
        EXPECT_THROW(ExchangeNet::https_get(at(ex), "/", {}, quick(), nullptr), boost::system::system_error);
        ExchangeNet::WebSocketClient ws(at(ex), quick(), nullptr);
        EXPECT_THROW(ws.open("/ws/x@depth"), boost::system::system_error);
        EXPECT_TRUE(ex.rest_requests().empty());
        EXPECT_TRUE(ex.stream_targets().empty());
    }
}

TEST_F(TlsConnection, AnAnswerThatNeverComesEndsAtTheResponseLimit) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, "{}", 0ms, true}; };
    const auto start = Clock::now();
    EXPECT_THROW(ExchangeNet::https_get(at(*exchange), "/", {}, quick(), nullptr), boost::system::system_error);
    EXPECT_LT(Clock::now() - start, 3s);
}

// A peer that neither sends nor answers pings is dead; a quiet one that answers pings is not.
TEST_F(TlsConnection, StreamIdleLimitEndsADeadPeerOnly) {
    exchange->on_stream = [](StandInExchange::StreamPeer& peer, int nth) {
        if (nth == 0) {
            peer.silent(10s);
        } else {
            peer.hold();
        }
    };
    ExchangeNet::WebSocketClient dead(at(*exchange), quick(), nullptr);
    dead.open("/ws/a@depth");
    const auto start = Clock::now();
    EXPECT_THROW(dead.read(), boost::system::system_error);
    EXPECT_LT(Clock::now() - start, 3s);

    std::atomic<bool> stop{false};
    ExchangeNet::WebSocketClient quiet(at(*exchange), quick(), [&] { return stop.load(); });
    quiet.open("/ws/b@depth");
    std::thread stopper([&] {
        std::this_thread::sleep_for(1500ms);  // more than twice the idle limit
        stop = true;
    });
    const auto quiet_start = Clock::now();
    EXPECT_THROW(quiet.read(), ExchangeNet::Stopped);
    EXPECT_GE(Clock::now() - quiet_start, 1400ms);
    stopper.join();
    EXPECT_EQ(exchange->stream_targets(), (std::vector<std::string>{"/ws/a@depth", "/ws/b@depth"}));
}

TEST_F(TlsConnection, StopCheckEndsAPendingWaitWithinAPoll) {
    exchange->on_rest = [](const StandInExchange::Request&, int) { return StandInExchange::Reply{200, "{}", 0ms, true}; };
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    ConnectionLimits slow;  // the default limits: only the stop check can end it soon
    const auto start = Clock::now();
    EXPECT_THROW(ExchangeNet::https_get(at(*exchange), "/", {}, slow, [&] { return stop.load(); }), ExchangeNet::Stopped);
    EXPECT_LT(Clock::now() - start, 1s);
    stopper.join();
}

}  // namespace

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Peer = StandInExchange::Peer;
using Shape = StandInExchange::Shape;

// Limits small enough that every hostile case ends in well under a second.
ConnectionLimits hostileLimits() {
    ConnectionLimits l;
    l.connect = 600ms;
    l.handshake = 600ms;
    l.response = 600ms;
    l.stream_idle = 600ms;
    l.message = 600ms;
    // An endless peer must reach the size limits well within the 600 ms reads, also through
    // TLS under the sanitizers on a loaded machine.
    l.body_max = 256u << 10;
    l.message_max = 256u << 10;
    return l;
}

// What a failure must show: its step and peer in the text, and the code where one is fixed.
struct Expect {
    std::string step;  // the text's start: "TLS handshake with", ...
    boost::system::error_code code{};
    std::string detail{};  // a part of the text
};

void expectFailure(const std::function<void()>& call, const Expect& e, const std::string& why) {
    const auto start = Clock::now();
    try {
        call();
        ADD_FAILURE() << why << ": no error";
    } catch (const boost::system::system_error& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind(e.step + " localhost:", 0), 0u) << why << ": " << text;
        if (e.code) {
            EXPECT_EQ(error.code(), e.code) << why << ": " << text;
        }
        if (!e.detail.empty()) {
            EXPECT_NE(text.find(e.detail), std::string::npos) << why << ": " << text;
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << why << ": " << error.what();
    }
    EXPECT_LT(Clock::now() - start, 2s) << why;
}

class HostilePeers : public TlsConnection {
protected:
    void SetUp() override {
        TlsConnection::SetUp();
        exchange->certificate(Peer::untrusted_certificate, untrusted().cert, untrusted().key);
        exchange->certificate(Peer::misnamed_certificate, misnamed().cert, misnamed().key);
    }
    static const TestCa::Issued& untrusted() {
        static const TestCa other("quorcore-other-ca");
        static const TestCa::Issued issued = other.issue("localhost", "localhost");
        return issued;
    }
    static const TestCa::Issued& misnamed() {
        static const TestCa::Issued issued = testCa().issue("elsewhere", "elsewhere.invalid");
        return issued;
    }
    // The first connection meets the hostile peer, every later one a good one.
    void firstConnection(Peer peer) {
        exchange->on_connection = [peer](int nth) { return nth == 0 ? peer : Peer::serve; };
    }
};

const std::vector<std::pair<Peer, Expect>> kBeforeTheRequest = {
    {Peer::close_at_accept, {"TLS handshake with"}},
    {Peer::stall_at_accept, {"TLS handshake with", boost::beast::error::timeout}},
    {Peer::close_mid_handshake, {"TLS handshake with"}},
    {Peer::untrusted_certificate, {"TLS handshake with", {}, "certificate verify failed"}},
    {Peer::misnamed_certificate, {"TLS handshake with", {}, "certificate verify failed"}},
};

// Every way a REST peer can break off, and every broken answer: the call fails at its step
// within its limit, and the next request gets its answer.
TEST_F(HostilePeers, RestPeersThatBreakOffFailAtTheirStepAndTheNextPeerAnswers) {
    struct Case {
        const char* why;
        Peer peer;
        StandInExchange::Reply reply;
        Expect expect;
    };
    std::vector<Case> cases;
    for (const auto& [peer, expect] : kBeforeTheRequest) cases.push_back({"before the request", peer, {}, expect});
    const std::string body(2u << 20, ' ');
    cases.insert(cases.end(), {
        {"closed after the request", Peer::close_after_request, {}, {"HTTP answer from"}},
        {"the request never answered", Peer::stall_after_request, {}, {"HTTP answer from", boost::beast::error::timeout}},
        {"closed mid-header", Peer::close_mid_answer, {}, {"HTTP answer from"}},
        {"a body without end", Peer::serve, {200, "", 0ms, false, Shape::endless}, {"HTTP answer from", http::error::body_limit}},
        {"a body without end, slowly", Peer::serve, {200, "", 0ms, false, Shape::endless, 50ms},
         {"HTTP answer from", boost::beast::error::timeout}},
        {"a body cut short", Peer::serve, {200, "{\"lastUpdateId\":1}", 0ms, false, Shape::cut}, {"HTTP answer from"}},
        {"headers without end", Peer::serve, {200, "", 0ms, false, Shape::endless_header},
         {"HTTP answer from", http::error::header_limit}},
        {"a body over the limit", Peer::serve, {200, body}, {"HTTP answer from", http::error::body_limit}},
        {"a body over the limit, in one write with its header", Peer::serve, {200, body, 0ms, false, Shape::one_write},
         {"HTTP answer from", http::error::body_limit}},
    });
    for (const Case& c : cases) {
        SetUp();  // a fresh stand-in: connections count from 0
        firstConnection(c.peer);
        exchange->on_rest = [&](const StandInExchange::Request&, int nth) {
            return c.peer == Peer::serve && nth == 0 ? c.reply : StandInExchange::Reply{200, "good"};
        };
        expectFailure([&] { ExchangeNet::https_get(at(*exchange), "/", {}, hostileLimits(), nullptr); }, c.expect, c.why);
        EXPECT_EQ(ExchangeNet::https_get(at(*exchange), "/", {}, hostileLimits(), nullptr).body, "good") << c.why;
    }
}

// Every way a stream peer can break off, and every hostile message: the client fails at its
// step within its limit, and the next stream works. (A frame that breaks the protocol makes the
// library answer with a close handshake, whose end it reports in place of the cause.)
TEST_F(HostilePeers, StreamPeersThatBreakOffFailAtTheirStepAndTheNextStreamWorks) {
    struct Case {
        const char* why;
        Peer peer;
        std::function<void(StandInExchange::StreamPeer&)> script;
        Expect expect;
        int messages = 0;  // read whole before the failure
    };
    std::vector<Case> cases;
    for (const auto& [peer, expect] : kBeforeTheRequest) cases.push_back({"before the upgrade", peer, nullptr, expect});
    const auto sendThree = [](StandInExchange::StreamPeer& p) {
        for (int i = 0; i < 3; ++i) p.send("{\"n\":" + std::to_string(i) + "}");
    };
    cases.insert(cases.end(), {
        {"closed after the upgrade request", Peer::close_after_request, nullptr, {"WebSocket upgrade with"}},
        {"the upgrade never answered", Peer::stall_after_request, nullptr,
         {"WebSocket upgrade with", boost::beast::error::timeout}},
        {"closed mid-upgrade", Peer::close_mid_answer, nullptr, {"WebSocket upgrade with"}},
        {"a message without end", Peer::serve, [](auto& p) { p.endless(16384, 0ms); },
         {"WebSocket read from", websocket::error::message_too_big}},
        {"a message without end, trickled", Peer::serve, [](auto& p) { p.endless(1, 20ms); },
         {"WebSocket read from", boost::beast::error::timeout}},
        {"one message over the limit", Peer::serve, [](auto& p) { p.send(std::string(2u << 20, 'x')); },
         {"WebSocket read from", websocket::error::message_too_big}},
        {"a frame that says 2^62 bytes, and sends them", Peer::serve,
         [](auto& p) {
             p.send_raw(std::string("\x81\x7f\x40\0\0\0\0\0\0\0", 10));
             const std::string payload(65536, 'x');
             while (p.send_raw(payload)) {
             }
         },
         {"WebSocket read from", websocket::error::message_too_big}},
        {"a frame of an unknown kind", Peer::serve, [](auto& p) { p.send_raw(std::string("\x83\x01x", 3)); },
         {"WebSocket read from"}},
        {"a masked frame from the server", Peer::serve, [](auto& p) { p.send_raw(std::string("\x81\x81\0\0\0\0x", 7)); },
         {"WebSocket read from"}},
        {"dropped after three messages", Peer::serve, sendThree, {"WebSocket read from"}, 3},
        {"closed after three messages", Peer::serve,
         [&](auto& p) {
             sendThree(p);
             p.close();
         },
         {"WebSocket read from", websocket::error::closed}, 3},
    });
    for (const Case& c : cases) {
        SetUp();  // a fresh stand-in: connections count from 0
        firstConnection(c.peer);
        exchange->on_stream = [&](StandInExchange::StreamPeer& peer, int nth) {
            if (nth > 0 || !c.script) {
                peer.send("good");
                peer.hold();
            } else {
                c.script(peer);
            }
        };
        expectFailure(
            [&] {
                ExchangeNet::WebSocketClient ws(at(*exchange), hostileLimits(), nullptr);
                ws.open("/ws/x@depth");
                for (int i = 0; i < c.messages; ++i) EXPECT_EQ(ws.read(), "{\"n\":" + std::to_string(i) + "}") << c.why;
                ws.read();
            },
            c.expect, c.why);
        ExchangeNet::WebSocketClient next(at(*exchange), hostileLimits(), nullptr);
        next.open("/ws/x@depth");
        EXPECT_EQ(next.read(), "good") << c.why;
    }
}

class StalledLookup : public TlsConnection {
protected:
    void TearDown() override {
        {
            std::lock_guard lock(stallMutex);
            stallReleased = true;
        }
        stallCv.notify_all();
        // The abandoned lookups end on their own threads.
        EXPECT_TRUE(waitFor([] { return stalledLookups.load() == 0; }, 5s));
        {
            std::lock_guard lock(stallMutex);
            stallReleased = false;
        }
        TlsConnection::TearDown();
    }
};

// A name server that never answers holds a connection only up to its connect limit, and a
// stop request ends the wait within a poll: exit never waits on a name lookup.
TEST_F(StalledLookup, EndsAtTheConnectLimitOrAtStopWithinAPoll) {
    const HostPort stalled{"exchange.stall.test", "443"};
    ConnectionLimits l = hostileLimits();
    auto start = Clock::now();
    try {
        ExchangeNet::https_get(stalled, "/", {}, l, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::beast::error::timeout);
        EXPECT_EQ(std::string(e.what()).rfind("name lookup of exchange.stall.test", 0), 0u) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 1500ms);

    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    start = Clock::now();
    ExchangeNet::WebSocketClient ws(stalled, ConnectionLimits{}, [&] { return stop.load(); });
    EXPECT_THROW(ws.open("/ws/x@trade"), ExchangeNet::Stopped);
    EXPECT_LT(Clock::now() - start, 1s);
    stopper.join();
    EXPECT_EQ(stalledLookups.load(), 2) << "both lookups are still held by the name server";
}

// A stream task blocked in a name lookup ends at the engine's stop; a task that starts after
// the stop makes no connection at all.
TEST_F(StalledLookup, AStreamTaskEndsAtStopAndOneStartedAfterItConnectsNowhere) {
    ::setenv("QUORCORE_BINANCE_STREAM_HOST", "exchange.stall.test", 1);
    tradePackets::webSocketDataPacket templ;
    templ.symbol = "BTCUSDT";
    std::stop_source engine;
    std::atomic<bool> returned{false};
    std::thread task([&] {
        BinanceHandler::BinanceTradeSync::run(templ, engine.get_token());
        returned = true;
    });
    ASSERT_TRUE(waitFor([] { return stalledLookups.load() == 1; }, 5s));
    const auto start = Clock::now();
    engine.request_stop();
    task.join();
    EXPECT_LT(Clock::now() - start, 1s);

    pointSettingsAt(*exchange);
    BinanceHandler::BinanceTradeSync::run(templ, engine.get_token());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange->wait_until([&] { return exchange->connection_count_locked() > 0; }, 0ms), false);
}

}  // namespace
