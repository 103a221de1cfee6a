#include "frontdoor/shutdown.h"

#include "frontdoor/load_order.h"
#include "frontdoor/quorvex.h"
#include "frontdoor/thread_pool.h"
#include "storage/memory_store.h"
#include "storage/vacuum.h"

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
    // The subscription tasks saw the stop request and close their connections; the queue
    // drains (queued tasks end at once) before the slots they drive are destroyed.
    HFTStorage::pool.join();
    PagerHandler::waitForReplacedFiles();
}
