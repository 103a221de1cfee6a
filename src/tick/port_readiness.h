#pragma once

#include <chrono>

// The threads that hold the engine's fixed ports (the UDP receiver on 9090, the WebSocket
// signal server on 6969) each announce once that their port is bound or has failed, with its
// line printed; init waits for both, so that a caller may send and connect as soon as init
// has returned.

namespace PortReadiness {

// How many holders init waits for.
constexpr int kHolders = 2;

// Announces one holder settled. Called once by each holder, from its own thread.
void settled();

// Waits until count holders have settled since load, at most limit; whether they had.
bool wait_settled(int count, std::chrono::milliseconds limit);

}  // namespace PortReadiness
