#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of workers over one first-in-first-out queue of tasks. Tasks run in posting
// order as workers come free; nothing orders their completion. A task that throws (any
// exception) costs one line on standard error; its worker goes on with the next task.
class ThreadPool {
public:
    // Starts n workers; n = 0 starts none (tasks posted then never run).
    explicit ThreadPool(std::size_t n);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // join().
    ~ThreadPool();

    // Queues the task and wakes one idle worker. No handle, no result: a task captures what
    // it needs by value. Does not look at stop: a task posted after join() never runs.
    void enqueue(std::function<void()> task);

    // Sets stop, wakes every worker and joins them in start order; every task queued before
    // returns first. Idempotent; called by the destructor and by the engine's exit step.
    void join();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;  // guards tasks and stop, never held while a task runs
    std::condition_variable condition;
    bool stop = false;

private:
    void work();
};

namespace HFTStorage {
// The engine's pool of eight workers, built at load (row B3); the exchange subscriptions run on it.
extern ThreadPool pool;
}  // namespace HFTStorage
