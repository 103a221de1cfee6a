#include "exchange/tls_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "exchange/standin_fixture.h"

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
