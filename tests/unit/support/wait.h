#pragma once

#include <chrono>
#include <thread>

// Polls done until it holds or limit passes; whether it held. For tests that watch another
// thread's progress without a timed sleep.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
