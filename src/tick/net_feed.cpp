#include "tick/net_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tick/packets.h"
#include "tick/rings.h"
#include "tick/thread_pinning.h"

namespace NetFeed {

namespace {

// How long one wait for a datagram may last: the latest a stop request is seen on a silent feed.
constexpr long kReceiveWaitMicros = 100'000;

}  // namespace

void packet_error() { std::fputs("Invalid packet\n", stderr); }

void receive_datagrams(std::stop_token stop, int socket) {
    timeval wait{};
    wait.tv_usec = kReceiveWaitMicros;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    // Datagrams land straight in the record; MSG_TRUNC makes recv report a longer datagram's
    // whole length while it copies no more than the record holds.
    HFTStorage::Packet packet{};
    constexpr auto room = static_cast<ssize_t>(sizeof(packet.words));
    while (!stop.stop_requested()) {
        const ssize_t n = ::recv(socket, packet.words, sizeof(packet.words), MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            packet_error();
            continue;
        }
        if (n > room) {
            HFTStorage::dropped.fetch_add(1, std::memory_order_relaxed);
            packet_error();
            continue;
        }
        if (n % 8 != 0) {
            packet_error();
            continue;
        }
        packet.length = n;
        HFTStorage::push_packet(packet);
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
