#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Every allocation of the process is counted, so a case can show what it allocates per message.
// Include it from the bench's one source file only: it replaces the global operator new.
inline std::atomic<std::uint64_t> allocations{0};

// Not inlined, so that the compiler does not pair the malloc behind new with a free it sees.
[[gnu::noinline]] void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
