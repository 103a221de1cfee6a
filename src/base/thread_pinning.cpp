/*
 * Pins the calling thread's processor affinity, then asks for real-time scheduling, ignoring both
 * return codes.
 */
#include "base/thread_pinning.h"

#include <pthread.h>
#include <sched.h>

void pin_thread_to_cpu(int cpu) {
    cpu_set_t set;  // 1,024 processors
    CPU_ZERO(&set);
    // An out-of-range cpu leaves the set empty, which the affinity call refuses.
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    sched_param param{};
    param.sched_priority = 99;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
