#pragma once

#include "base/engine_stop.h"

// Process exit. Static destruction would tear down rings, slots and library state while
// engine threads still use them, so the module runs shutdownEngine from the interpreter's
// exit hook first. It
//   1. requests stop on engineStopToken(), which long-running pool tasks watch (a task with
//      a live connection closes it from a std::stop_callback, so exit never waits on a peer);
//   2. requests stop on every long-running thread (ids 0 to 4, the trade normaliser last)
//      and joins them in id order;
//   3. stops the memory store's expiry pass and joins it;
//   4. drains and joins the thread pool (its tasks end once they see the stop request).
// Later steps (closing appenders) run after these.
// Idempotent; static destruction then finds nothing running. In a process forked from a running
// engine it does nothing: the threads are its parent's (src/frontdoor/folder_hold.h).
void shutdownEngine();
