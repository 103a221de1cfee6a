#pragma once

#include <stop_token>

// The engine's stop source. Long-running pool tasks watch its token; the exit step
// (shutdownEngine, src/frontdoor/shutdown.h) requests stop on it before anything else.
std::stop_token engineStopToken();

// Requests stop on the engine's stop source. Idempotent.
void requestEngineStop();
