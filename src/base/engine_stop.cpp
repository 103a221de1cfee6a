#include "base/engine_stop.h"

#include "base/load_order.h"

namespace {
// Built before everything that may watch it and destroyed after it.
std::stop_source engineStop QUORCORE_LOAD_A(0);
}  // namespace

std::stop_token engineStopToken() { return engineStop.get_token(); }

void requestEngineStop() { engineStop.request_stop(); }
