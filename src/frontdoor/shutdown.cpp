#include "frontdoor/shutdown.h"

#include "frontdoor/load_order.h"
#include "frontdoor/quorvex.h"
#include "storage/memory_store.h"

namespace {
// Built before everything that may watch it and destroyed after it.
std::stop_source engineStop QUORCORE_LOAD_A(0);
}  // namespace

std::stop_token engineStopToken() { return engineStop.get_token(); }

void shutdownEngine() {
    engineStop.request_stop();
    for (auto& t : Quorvex::worker_threads) t.request_stop();
    for (auto& t : Quorvex::worker_threads)
        if (t.joinable()) t.join();
    CommandRunner::stopMemoryScheduler();
}
