/*
 * Moves fired strategy signals from the parser's ring to the WebSocket ring, busy-polling on a
 * pinned thread until stop.
 */
#include "tick/signal_forwarder.h"

#include "base/thread_pinning.h"
#include "tick/rings.h"

namespace NetFeed {

void forward_signals(std::stop_token stop) {
    StrategySignal signal;
    while (!stop.stop_requested()) {
        // An empty ring retries at once, so the thread never sleeps; stop is checked on every
        // pass.
        if (!HFTStorage::webSocketsPacketParser.try_pop(signal)) continue;
        if (!signal.signal) continue;
        web_socket_queue.try_push(signal);  // full: the signal is lost, by design
    }
}

void run_strategy_parser(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    forward_signals(stop);
}

}  // namespace NetFeed
