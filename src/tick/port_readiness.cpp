#include "tick/port_readiness.h"

#include <atomic>
#include <thread>

namespace PortReadiness {

namespace {

// A counter needs no construction at load, so a holder may announce before or after any
// other global is built.
constinit std::atomic<int> settledHolders{0};

constexpr auto kPollPause = std::chrono::milliseconds(1);

}  // namespace

void settled() { settledHolders.fetch_add(1, std::memory_order_release); }

bool wait_settled(int count, std::chrono::milliseconds limit) {
    // Polled: the wait is a few milliseconds once per process, and a holder's announcement
    // must never block or take a lock.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (settledHolders.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

}  // namespace PortReadiness
