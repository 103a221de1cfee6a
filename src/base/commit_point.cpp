/*
 * Keeps one commit hook per thread; reached() takes the hook out before calling it, so it runs at
 * most once and an unarmed thread passes.
 */
#include "base/commit_point.h"

#include <utility>

namespace {

constinit thread_local CommitPoint::Hook armed = nullptr;

}  // namespace

namespace CommitPoint {

void arm(Hook hook) { armed = hook; }

void disarm() { armed = nullptr; }

bool reached() {
    const Hook hook = std::exchange(armed, nullptr);
    return hook == nullptr || hook();
}

Missed::Missed()
    : std::runtime_error("the statement journal could not be emptied at the commit point; nothing was written") {}

}  // namespace CommitPoint
