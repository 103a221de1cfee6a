// The UDP receiver on the engine's own feed socket (NetFeed::open_feed_socket, as thread 0
// opens it), against references in the same run.
//   window_24B_*: the sender keeps at most kWindow datagrams in flight, so nothing can be lost
//             and the time is the receiver's (plus the sender's share of the loopback path);
//             reference: a plain recvfrom loop;
//   paced_<rate>_24B_*: <rate> datagrams a second for kPacedSeconds, one second per
//             iteration; reference: the same receiver on a socket with the kernel's default
//             receive buffer. The counter "lost" is what never reached the frame ring
//             (socket or ring), and the closing table gives each side's loss; its ratio is
//             our delivered share over the reference's (above 1: we lose less).
// Binds ephemeral loopback ports only (never 9090).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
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
constexpr int kPacedSeconds = 10;

// A receiving socket on an ephemeral port and a sender connected to it. engineSocket: the
// engine's set-up; otherwise a plain socket with the kernel's default receive buffer.
Loopback link_for(bool engineSocket) {
    return engineSocket ? Loopback::adopt(NetFeed::open_feed_socket(0)) : Loopback();
}

// The engine's receiver feeding the frame ring, and a consumer that empties the ring. A frame
// counts once it is queued (or dropped), as the reference counts one once it is read.
struct Receiver {
    std::atomic<std::uint64_t> taken{0};
    std::int64_t droppedBefore = HFTStorage::dropped.load();
    std::uint64_t pushedBefore = HFTStorage::PacketParseQueue.pushed();
    std::jthread receiver, consumer;

    explicit Receiver(int socket) {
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

// The reference of the window cases: recvfrom into a buffer, count, repeat.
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
};

// Waits (two seconds at most) until the receiver has handled what was sent or it stops moving.
template <typename R>
void settle(const R& r, std::uint64_t sent) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint64_t seen = r.handled();
    while (r.handled() < sent && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r.handled() == seen) break;  // what is missing is lost
        seen = r.handled();
    }
}

template <typename R, bool engineSocket>
void window(benchmark::State& state) {
    Loopback link = link_for(engineSocket);
    R receiver(link.rx);
    pinToCpu(kSenderCpu);
    char frame[kFrameBytes] = {};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (std::uint64_t end = sent + kBatch; sent < end;) {
            if (sent - receiver.handled() >= kWindow) continue;
            sent += ::send(link.tx, frame, sizeof(frame), 0) == kFrameBytes;
        }
    }
    settle(receiver, sent);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

struct Loss {
    std::uint64_t sent = 0, lost = 0;
};
std::map<std::string, std::map<bool, Loss>> losses;  // case -> engine socket? -> loss

// rate datagrams a second, one second per iteration, paced by the clock: a sender that falls
// behind catches up in a burst, as a real feed does.
template <bool engineSocket>
void paced(benchmark::State& state, const char* name, std::uint64_t rate) {
    Loopback link = link_for(engineSocket);
    Receiver receiver(link.rx);
    pinToCpu(kSenderCpu);
    char frame[kFrameBytes] = {};
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < rate; ++i) {
            while (std::chrono::steady_clock::now() < next) {
            }
            next += gap;
            sent += ::send(link.tx, frame, sizeof(frame), 0) == kFrameBytes;
        }
    }
    settle(receiver, sent);
    const std::uint64_t lost = sent - receiver.delivered();
    losses[name][engineSocket] = {sent, lost};
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["lost_percent"] = sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

BENCHMARK(window<Receiver, true>)->Name("window_24B/quorcore")->UseRealTime()->MinTime(1.0);
BENCHMARK(window<PlainRecvfrom, false>)->Name("window_24B/recvfrom")->UseRealTime()->MinTime(1.0);
void engineSocket(benchmark::State& state, const char* name, std::uint64_t rate) { paced<true>(state, name, rate); }
void defaultBuffer(benchmark::State& state, const char* name, std::uint64_t rate) { paced<false>(state, name, rate); }

BENCHMARK_CAPTURE(engineSocket, 100k, "paced_100k_24B", 100'000)->Name("paced_100k_24B/quorcore")->UseRealTime()->Iterations(kPacedSeconds);
BENCHMARK_CAPTURE(defaultBuffer, 100k, "paced_100k_24B", 100'000)->Name("paced_100k_24B/default_buffer")->UseRealTime()->Iterations(kPacedSeconds);
BENCHMARK_CAPTURE(engineSocket, 250k, "paced_250k_24B", 250'000)->Name("paced_250k_24B/quorcore")->UseRealTime()->Iterations(kPacedSeconds);
BENCHMARK_CAPTURE(defaultBuffer, 250k, "paced_250k_24B", 250'000)->Name("paced_250k_24B/default_buffer")->UseRealTime()->Iterations(kPacedSeconds);
BENCHMARK_CAPTURE(engineSocket, 500k, "paced_500k_24B", 500'000)->Name("paced_500k_24B/quorcore")->UseRealTime()->Iterations(kPacedSeconds);
BENCHMARK_CAPTURE(defaultBuffer, 500k, "paced_500k_24B", 500'000)->Name("paced_500k_24B/default_buffer")->UseRealTime()->Iterations(kPacedSeconds);

void printLosses() {
    std::printf("\n%-28s %10s %14s %14s %8s\n", "case (loss)", "sent", "quorcore", "default_buffer", "ratio");
    for (const auto& [name, sides] : losses) {
        const auto ours = sides.find(true), theirs = sides.find(false);
        if (ours == sides.end() || theirs == sides.end() || ours->second.sent == 0 || theirs->second.sent == 0) continue;
        const auto share = [](const Loss& l) { return 1.0 - static_cast<double>(l.lost) / static_cast<double>(l.sent); };
        const auto percent = [](const Loss& l) { return 100.0 * static_cast<double>(l.lost) / static_cast<double>(l.sent); };
        std::printf("%-28s %10llu %13.3f%% %13.3f%% %8.4f\n", name.c_str(), static_cast<unsigned long long>(ours->second.sent),
                    percent(ours->second), percent(theirs->second), share(ours->second) / share(theirs->second));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    printLosses();
    benchmark::Shutdown();
    return 0;
}
