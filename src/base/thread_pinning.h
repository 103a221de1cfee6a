#pragma once

// The first step of every long-running engine thread: pins the calling thread to processor
// cpu (to none when cpu is outside 0..1023) and asks for SCHED_FIFO priority 99. A refusal of
// either is ignored: the thread then runs unpinned or at normal priority.
void pin_thread_to_cpu(int cpu);
