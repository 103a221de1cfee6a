#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_format.h"

// Fixed pools of indicator and strategy objects. Objects are handed out in index order and
// never returned: a slot's entry points at its object for the life of the process. Used on
// the caller's thread only (the attach statements); the objects themselves are then driven
// by the packet parser.
template <typename T, std::size_t N>
struct ObjectPool {
    T items[N];
    std::size_t count = 0;  // handed out so far

    // The next object, or null once all N are handed out (nothing is taken then).
    T* take() { return count < N ? &items[count++] : nullptr; }
};

template <typename T, std::size_t N>
using IndicatorPool = ObjectPool<T, N>;
template <typename T, std::size_t N>
using StrategyPool = ObjectPool<T, N>;

constexpr std::size_t kBuiltInPoolSize = 100;

// The factories' step 1: the next object of pool, or std::runtime_error "no {name} object is
// left: all {N} are in use" with nothing taken.
template <typename T, std::size_t N>
T& takeFromPool(ObjectPool<T, N>& pool, const std::string& name) {
    T* object = pool.take();
    if (object == nullptr) throw std::runtime_error(formatText("no {} object is left: all {} are in use", name, N));
    return *object;
}

// A built-in's first argument: a decimal int64 at the start of the text (an optional minus
// sign, no blank or plus sign before it; anything after the digits is ignored) that must be
// positive. Throws std::runtime_error "Invalid SMA parameter" for a missing, non-numeric,
// out-of-range, zero or negative argument (the same text for every built-in).
std::int64_t readPositiveArgument(const std::vector<std::string>& args);
