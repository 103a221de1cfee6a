#include "tick/net_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/thread_pinning.h"
#include "tick/packets.h"
#include "tick/rings.h"

namespace NetFeed {

namespace {

// How long one wait for a datagram may last: the latest a stop request is seen on a silent feed.
constexpr long kReceiveWaitMicros = 100'000;
// Datagrams taken from the socket per call at most.
constexpr unsigned kBurst = 32;

}  // namespace

void packet_error() { std::fputs("Invalid packet\n", stderr); }

void receive_datagrams(std::stop_token stop, int socket) {
    timeval wait{};
    wait.tv_usec = kReceiveWaitMicros;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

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
            packet_error();
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length > room || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                HFTStorage::dropped.fetch_add(1, std::memory_order_relaxed);
                packet_error();
            } else if (length % 8 != 0) {
                packet_error();
            } else {
                packets[i].length = static_cast<std::int64_t>(length);
                HFTStorage::push_packet(packets[i]);
            }
        }
    }
}

void run_receiver(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) {
        std::perror("socket");
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kFeedPort);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("bind");
        ::close(socket);
        return;
    }
    receive_datagrams(stop, socket);
    ::close(socket);
}

}  // namespace NetFeed
