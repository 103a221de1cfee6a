#include "tick/net_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_pinning.h"
#include "tick/packets.h"
#include "tick/port_readiness.h"
#include "tick/rings.h"

namespace NetFeed {

namespace {

// How long one wait for a datagram may last: the latest a stop request is seen on a silent feed.
constexpr long kReceiveWaitMicros = 100'000;
// Datagrams taken from the socket per call at most.
constexpr unsigned kBurst = 32;

constexpr char kInvalidLine[] = "Invalid packet\n";
// The least time between two "Invalid packet" lines, and the window each count line covers.
constexpr auto kReportPeriod = std::chrono::seconds(1);
// How soon the reporter notices the first invalid datagram after a quiet spell.
constexpr auto kReportPoll = std::chrono::milliseconds(20);
// How long one look for room on standard error lasts, so that a stop is seen.
constexpr int kWritablePollMillis = 100;

// Writes text to standard error only once standard error can take it, looking again until
// stop: a reader that has stopped reading makes this thread wait, never the receiver, and
// never the exit that joins it. Whether the text was written.
bool write_when_writable(const char* text, std::size_t size, const std::stop_token& stop) {
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    while (true) {
        const int ready = ::poll(&err, 1, kWritablePollMillis);
        if (ready > 0) {
            if ((err.revents & POLLOUT) == 0) return false;  // closed or broken
            // A pipe that shows room has a whole page free: a line this short goes in at once.
            return ::write(STDERR_FILENO, text, size) == static_cast<ssize_t>(size);
        }
        if (ready < 0 && errno != EINTR) return false;
        if (stop.stop_requested()) return false;
    }
}

// Invalid datagrams are counted by the receiver and put into words by a thread of their own.
// The receiver only adds to two counters: a flood of them, or a standard error that nobody
// reads, can then never hold up the valid frames queued behind them in the socket.
class InvalidReporter {
public:
    InvalidReporter() : thread_([this](std::stop_token stop) { run(stop); }) {}
    InvalidReporter(const InvalidReporter&) = delete;
    InvalidReporter& operator=(const InvalidReporter&) = delete;

    // The receiver's whole share: no lock, no system call.
    void count() {
        invalid_.fetch_add(1, std::memory_order_relaxed);
        HFTStorage::dropped.fetch_add(1, std::memory_order_relaxed);
    }

private:
    // Sleeps for period or until stop; whether stop came.
    bool pause(const std::stop_token& stop, std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, stop, period, [] { return false; });
        return stop.stop_requested();
    }

    // "Invalid packet" for the first datagram after a quiet spell; a second later one line
    // for those that came since. A flood thus gives two lines a second, and the lines always
    // account for every invalid datagram: at stop the last window is closed at once.
    void run(const std::stop_token& stop) {
        std::int64_t reported = 0;
        while (true) {
            while (invalid_.load(std::memory_order_relaxed) == reported)
                if (stop.stop_requested() || pause(stop, kReportPoll)) {
                    if (invalid_.load(std::memory_order_relaxed) == reported) return;
                    break;  // the datagrams that came just before stop are still told
                }
            write_when_writable(kInvalidLine, sizeof(kInvalidLine) - 1, stop);
            ++reported;
            pause(stop, kReportPeriod);
            const std::int64_t more = invalid_.load(std::memory_order_relaxed) - reported;
            if (more > 0) {
                char line[64];
                const int n = std::snprintf(line, sizeof(line), "%lld more invalid packets dropped since\n",
                                            static_cast<long long>(more));
                write_when_writable(line, static_cast<std::size_t>(n), stop);
                reported += more;
            }
            if (stop.stop_requested()) return;
        }
    }

    std::atomic<std::int64_t> invalid_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: starts once the members it reads exist, stops first
};

}  // namespace

int open_feed_socket(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) {
        std::perror("socket");
        return -1;
    }
    // Forced past the system's limit where the process may (CAP_NET_ADMIN), else as far as
    // that limit goes. The kernel doubles what it grants for its bookkeeping, and getsockopt
    // reports the doubled figure.
    int asked = kReceiveBufferBytes;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked)) != 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
    int doubled = 0;
    socklen_t size = sizeof(doubled);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &doubled, &size) == 0 && doubled / 2 < asked)
        std::fprintf(stderr,
                     "UDP feed: receive buffer of %d bytes granted, %d asked; a fast feed may lose datagrams\n",
                     doubled / 2, asked);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("bind");
        ::close(socket);
        return -1;
    }
    return socket;
}

void receive_datagrams(std::stop_token stop, int socket) {
    timeval wait{};
    wait.tv_usec = kReceiveWaitMicros;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    InvalidReporter invalid;

    // Datagrams land straight in the records, up to kBurst per call when they queue up.
    // MSG_TRUNC makes the kernel report a longer datagram's whole length while it copies no
    // more than a record holds.
    auto packets = std::make_unique<HFTStorage::Packet[]>(kBurst);
    mmsghdr messages[kBurst]{};
    iovec vectors[kBurst]{};
    for (unsigned i = 0; i < kBurst; ++i) {
        vectors[i] = {packets[i].words, sizeof(packets[i].words)};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    constexpr std::size_t room = sizeof(HFTStorage::Packet::words);
    while (!stop.stop_requested()) {
        const int n = ::recvmmsg(socket, messages, kBurst, MSG_TRUNC | MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            invalid.count();
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length > room || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || length % 8 != 0) {
                invalid.count();
            } else {
                packets[i].length = static_cast<std::int64_t>(length);
                HFTStorage::push_packet(packets[i]);
            }
        }
    }
}

void run_receiver(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    const int socket = open_feed_socket(kFeedPort);
    PortReadiness::settled();
    if (socket < 0) return;
    receive_datagrams(stop, socket);
    ::close(socket);
}

}  // namespace NetFeed
