#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A UDP socket bound to an ephemeral loopback port, and a sender connected to it.
struct Loopback {
    int rx = -1, tx = -1;
    std::uint16_t port = 0;
    explicit Loopback(int receiveBuffer = 0) : Loopback(boundReceiver(receiveBuffer), true) {}
    // Takes a receiver bound elsewhere (the engine's own set-up, say): the sender is connected
    // to its port on loopback.
    static Loopback adopt(int receiver) { return Loopback(receiver, true); }
    ~Loopback() {
        ::close(rx);
        ::close(tx);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

private:
    Loopback(int receiver, bool) : rx(receiver) {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &size);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port = ntohs(address.sin_port);
        tx = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::connect(tx, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    static int boundReceiver(int receiveBuffer) {
        const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (receiveBuffer > 0 && ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
            ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return rx;
    }
};
