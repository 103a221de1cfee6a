#include "base/commit_point.h"

#include <utility>

namespace {

constinit thread_local CommitPoint::Hook armed = nullptr;

}  // namespace

namespace CommitPoint {

void arm(Hook hook) { armed = hook; }

void disarm() { armed = nullptr; }

void reached() {
    if (const Hook hook = std::exchange(armed, nullptr)) hook();
}

}  // namespace CommitPoint
