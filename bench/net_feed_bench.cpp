// Datagrams per second the UDP receiver takes from loopback with no drops, against a plain
// recvfrom loop in the same run. Aim: no drops at 500,000 datagrams per second.
//   window_*: the sender keeps at most kWindow datagrams in flight, so nothing can be lost and
//             the time is the receiver's (plus the sender's share of the loopback path);
//   paced_500k_*: 500,000 datagrams a second for 0.1 s per iteration; the counter "dropped"
//             is what never arrived (socket or ring).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "bench_ratio.h"
#include "bench_udp.h"
#include "tick/net_feed.h"
#include "tick/rings.h"

namespace {

constexpr int kReceiverCpu = 4;
constexpr int kConsumerCpu = 5;
constexpr int kSenderCpu = 6;
constexpr std::uint64_t kWindow = 512;
constexpr std::uint64_t kBatch = 1 << 14;
constexpr int kFrameBytes = 24;  // a 2-column table's frame

// The engine's receiver feeding the frame ring, and a consumer that empties the ring. A frame
// counts once it is queued (or dropped), as the reference counts one once it is read.
struct Ours {
    std::atomic<std::uint64_t> taken{0};
    std::int64_t droppedBefore = HFTStorage::dropped.load();
    std::uint64_t pushedBefore = HFTStorage::PacketParseQueue.pushed();
    std::jthread receiver, consumer;

    explicit Ours(int socket) {
        receiver = std::jthread([socket](std::stop_token stop) {
            pinToCpu(kReceiverCpu);
            NetFeed::receive_datagrams(stop, socket);
        });
        consumer = std::jthread([this](std::stop_token stop) {
            pinToCpu(kConsumerCpu);
            HFTStorage::Packet p;
            while (!stop.stop_requested())
                if (HFTStorage::PacketParseQueue.try_pop(p, HFTStorage::copy_frame)) taken.fetch_add(1, std::memory_order_relaxed);
        });
    }
    std::uint64_t delivered() const { return HFTStorage::PacketParseQueue.pushed() - pushedBefore; }
    std::uint64_t handled() const {
        return delivered() + static_cast<std::uint64_t>(HFTStorage::dropped.load() - droppedBefore);
    }
};

// The reference: recvfrom into a buffer, count, repeat.
struct PlainRecvfrom {
    std::atomic<std::uint64_t> taken{0};
    std::jthread receiver;

    explicit PlainRecvfrom(int socket) {
        timeval wait{0, 100'000};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        receiver = std::jthread([this, socket](std::stop_token stop) {
            pinToCpu(kReceiverCpu);
            char buffer[4096];
            sockaddr_in from{};
            while (!stop.stop_requested()) {
                socklen_t size = sizeof(from);
                const ssize_t n = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n >= 0) taken.fetch_add(1, std::memory_order_release);
                benchmark::DoNotOptimize(buffer);
            }
        });
    }
    std::uint64_t handled() const { return taken.load(std::memory_order_acquire); }
    std::uint64_t delivered() const { return handled(); }
};

template <typename Receiver>
bool settle(const Receiver& r, std::uint64_t sent) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (r.handled() < sent)
        if (std::chrono::steady_clock::now() > until) return false;
    return true;
}

// paced: one datagram every 2 us (500,000 a second), 50,000 per iteration; otherwise kBatch
// per iteration with at most kWindow in flight.
template <typename Receiver, bool paced>
void datagrams(benchmark::State& state) {
    Loopback link(8 << 20);
    Receiver receiver(link.rx);
    pinToCpu(kSenderCpu);
    char frame[kFrameBytes] = {};
    constexpr auto kGap = std::chrono::nanoseconds(2'000);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t end = sent + (paced ? 50'000 : kBatch); sent < end;) {
            if (paced) {
                while (std::chrono::steady_clock::now() < next) {
                }
                next += kGap;
            } else if (sent - receiver.handled() >= kWindow) {
                continue;
            }
            sent += ::send(link.tx, frame, sizeof(frame), 0) == kFrameBytes;
        }
    }
    settle(receiver, sent);
    state.counters["dropped"] = static_cast<double>(sent - receiver.delivered());
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

BENCHMARK(datagrams<Ours, false>)->Name("window_24B/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(datagrams<PlainRecvfrom, false>)->Name("window_24B/recvfrom")->UseRealTime()->MinTime(1.0);
BENCHMARK(datagrams<Ours, true>)->Name("paced_500k_24B/quorcore")->UseRealTime()->Iterations(10);
BENCHMARK(datagrams<PlainRecvfrom, true>)->Name("paced_500k_24B/recvfrom")->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv); }
