#include "frontdoor/shutdown.h"

#include "base/engine_stop.h"
#include "base/thread_pool.h"
#include "frontdoor/folder_hold.h"
#include "frontdoor/quorvex.h"
#include "storage/memory_store.h"
#include "storage/vacuum.h"

void shutdownEngine() {
    // A forked child has no engine threads to stop, only copies of their handles.
    if (FolderHold::forkedFrom() != 0) return;
    requestEngineStop();
    for (auto& t : Quorvex::worker_threads) t.request_stop();
    for (auto& t : Quorvex::worker_threads)
        if (t.joinable()) t.join();
    CommandRunner::stopMemoryScheduler();
    // The subscription tasks saw the stop request and close their connections; the queue
    // drains (queued tasks end at once) before the slots they drive are destroyed.
    HFTStorage::pool.join();
    PagerHandler::waitForReplacedFiles();
}
