/*
 * Checks that pin_thread_to_cpu narrows a thread's affinity to the one processor asked for and
 * tolerates a refused real-time priority. It also checks that a processor number outside the range
 * leaves the thread as it was.
 */
#include "base/thread_pinning.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

struct Seen {
    cpu_set_t before, after;
    int policy;
};

Seen pinnedTo(int cpu) {
    Seen seen{};
    // The pin runs in a throwaway thread, so the test thread keeps its own affinity and
    // scheduling.
    std::thread([&] {
        pthread_getaffinity_np(pthread_self(), sizeof(seen.before), &seen.before);
        pin_thread_to_cpu(cpu);
        pthread_getaffinity_np(pthread_self(), sizeof(seen.after), &seen.after);
        sched_param param{};
        pthread_getschedparam(pthread_self(), &seen.policy, &param);
    }).join();
    return seen;
}

TEST(ThreadPinning, PinsToItsProcessorOrLeavesTheThreadAsItWas) {
    const Seen zero = pinnedTo(0);
    // CPU 0 may be outside the allowed set; in that case the resulting mask is not checked.
    if (CPU_ISSET(0, &zero.before)) {
        EXPECT_EQ(CPU_COUNT(&zero.after), 1);
        EXPECT_TRUE(CPU_ISSET(0, &zero.after));
    }
    EXPECT_TRUE(zero.policy == SCHED_FIFO || zero.policy == SCHED_OTHER) << "a refused priority is ignored";

    // -1 and 1024 are both expected to leave the affinity mask unchanged.
    for (int outside : {-1, 1024}) {
        const Seen none = pinnedTo(outside);
        EXPECT_TRUE(CPU_EQUAL(&none.before, &none.after)) << "processor " << outside << " pins nothing";
    }
}

}  // namespace
