/*
 * Runs each worker in work(), which takes tasks from the shared deque under queue_mutex and runs
 * them unlocked; join() sets stop under that lock, so workers drain the queue, then return.
 */
#include "base/thread_pool.h"

#include <exception>
#include <iostream>

#include "base/load_order.h"

namespace HFTStorage {
ThreadPool pool QUORCORE_LOAD_B(3){8};
}  // namespace HFTStorage

ThreadPool::ThreadPool(std::size_t n) {
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex);
        tasks.push_back(std::move(task));
    }
    condition.notify_one();
}

void ThreadPool::join() {
    {
        std::lock_guard lock(queue_mutex);
        stop = true;
    }
    condition.notify_all();
    // A task that calls join() from its own worker skips itself, since a thread joining itself
    // makes std::thread::join throw.
    for (std::thread& worker : workers)
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex);
            // The predicate covers spurious wakeups and a notify sent before this worker began
            // waiting.
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // Stop alone does not end a worker: queued tasks run first.
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // A task must never end the process: whatever it throws ends the task only.
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << "thread pool: a task ended with an error: " << e.what() << '\n' << std::flush;
        } catch (...) {
            std::cerr << "thread pool: a task ended with an unknown error\n" << std::flush;
        }
    }
}
