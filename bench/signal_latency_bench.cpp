// Latency from a datagram sent to its signal text received by a WebSocket client, through the
// engine's whole road: receiver, frame processor, forwarder, and the signal server with its
// 1 ms timer. The reference is a direct relay in the same run: a thread that reads the
// datagram and at once writes the text with a synchronous Beast WebSocket write, no rings, no
// timer; it is the floor of the path, so the ratio shows what the timer's batching costs.
// With one frame in flight the next datagram leaves just after the tick that carried the last
// text, so each waits nearly a whole period: the "paced" cases first pause a random 0 to 1 ms,
// so that a signal meets the beat at any phase, as an unsynchronised feed's do.
// Counters p50_us, p99_us and max_us per case. Aim: p50 under 0.7 ms, p99 under 1.3 ms, max under
// 5 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <endian.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_udp.h"
#include "tick/frame_processor.h"
#include "tick/net_feed.h"
#include "tick/signal_forwarder.h"
#include "tick/signal_server.h"
#include "tick/symbol_slots.h"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr int kSymbol = 1;

bool alwaysFires(void*) { return true; }

// The engine's four threads on loopback ports of their own.
struct Ours {
    Loopback link;
    int udp = link.rx;
    std::uint16_t udpPort = link.port, wsPort = 0;
    std::jthread receiver, parser, forwarder, server;

    Ours() {
        HFT::TableColumn& slot = HFT::symbolAccessArray[kSymbol];
        slot.publishLayout(kSymbol, std::vector<std::int64_t>{2}, false);
        if (slot.strategyCount.load() == 0) {
            slot.strategies[0] = {1, &slot, nullptr, alwaysFires};
            slot.strategyCount.store(1, std::memory_order_release);
        }
        receiver = std::jthread([this](std::stop_token stop) { NetFeed::receive_datagrams(stop, udp); });
        parser = std::jthread([](std::stop_token stop) {
            pinToCpu(4);
            NetFeed::parse_packets(stop);
        });
        forwarder = std::jthread([](std::stop_token stop) {
            pinToCpu(5);
            NetFeed::forward_signals(stop);
        });
        std::promise<std::uint16_t> bound;
        server = std::jthread([&bound](std::stop_token stop) {
            serve_signals(stop, {net::ip::address_v4::loopback(), 0},
                          [&](const Listener& l, const std::shared_ptr<SharedState>&) { bound.set_value(l.port()); });
        });
        wsPort = bound.get_future().get();
    }
    ~Ours() {
        server = {};
        forwarder = {};
        parser = {};
        receiver = {};
    }
};

// Datagram in, text out at once.
struct DirectRelay {
    Loopback link;
    int udp = link.rx;
    std::uint16_t udpPort = link.port, wsPort = 0;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, {net::ip::address_v4::loopback(), 0}};
    std::jthread relay;

    DirectRelay() {
        timeval wait{0, 100'000};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        wsPort = acceptor.local_endpoint().port();
        relay = std::jthread([this](std::stop_token stop) {
            try {
                relay_texts(stop);
            } catch (const std::exception&) {
                // the client went away
            }
        });
    }
    void relay_texts(std::stop_token stop) {
        {
            websocket::stream<tcp::socket> ws(acceptor.accept());
            ws.accept();
            ws.text(true);
            HFTStorage::Packet p;
            while (!stop.stop_requested()) {
                const ssize_t n = ::recv(udp, p.words, sizeof(p.words), 0);
                if (n < 8) continue;
                const auto id = static_cast<std::int64_t>(be64toh(static_cast<std::uint64_t>(p.words[0])));
                ws.write(net::buffer(signal_text(StrategySignal{true, id, 0})));
            }
        }
    }
    ~DirectRelay() {
        relay = {};
    }
};

template <typename Path, bool Paced = false>
void latency(benchmark::State& state) {
    Path path;
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::address_v4::loopback(), path.wsPort});
    ws.handshake("127.0.0.1", "/");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // joined

    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(path.udpPort);
    ::connect(tx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::int64_t frame[2] = {static_cast<std::int64_t>(htobe64(kSymbol)), 0};

    std::vector<double> micros;
    boost::beast::flat_buffer buffer;
    std::minstd_rand pauses(20);
    for (auto _ : state) {
        if constexpr (Paced) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pauses() % 1000);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const auto sent = std::chrono::steady_clock::now();
        ::send(tx, frame, sizeof(frame), 0);
        ws.read(buffer);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
        buffer.consume(buffer.size());
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
    }
    ::close(tx);
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
        state.counters["max_us"] = micros.back();
    }
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
}

BENCHMARK(latency<Ours>)->Name("datagram_to_text/quorcore")->UseManualTime()->Iterations(10000);
BENCHMARK(latency<DirectRelay>)->Name("datagram_to_text/direct_relay")->UseManualTime()->Iterations(10000);
BENCHMARK(latency<Ours, true>)->Name("paced_datagram_to_text/quorcore")->UseManualTime()->Iterations(10000);
BENCHMARK(latency<DirectRelay, true>)->Name("paced_datagram_to_text/direct_relay")->UseManualTime()->Iterations(10000);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
