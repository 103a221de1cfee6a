/*
 * Tests ThreadPool's lifecycle and concurrency. Destruction drains the queue, zero workers run
 * nothing, and a task starts only when a worker is free. Concurrent enqueue neither loses nor
 * repeats a task, an escaping exception is logged while the worker carries on, and join can be
 * repeated and closes the pool to later tasks. Gate lets tasks block until the test has seen how
 * many are waiting.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate the tasks block on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Notifying on arrival wakes wait_waiting as well as the other waiting passers, which go back
    // to sleep while the gate stays closed.
    void pass() {
        std::unique_lock lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --waiting;
    }
    bool wait_waiting(int n) {
        std::unique_lock lock(m);
        // Gives up after five seconds so that a hung pool fails the test instead of stalling it,
        // and returns whether exactly n tasks were waiting.
        return cv.wait_for(lock, 5s, [&] { return waiting == n; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 100; ++i) pool.enqueue([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPool, NoWorkersRunNothingAndEndAtOnce) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(0);
        EXPECT_TRUE(pool.workers.empty());
        pool.enqueue([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, NinthBlockingTaskStartsWhenOneOfEightReturns) {
    ThreadPool pool(8);
    Gate first, ninth;
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i) pool.enqueue([&] { started.fetch_add(1); first.pass(); });
    pool.enqueue([&] { started.fetch_add(1); ninth.pass(); });
    ASSERT_TRUE(first.wait_waiting(8));
    // If a ninth worker were free, the ninth task would have 50 ms to start and raise started to
    // 9.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 8) << "the ninth task must wait for a free worker";
    first.release();
    EXPECT_TRUE(ninth.wait_waiting(1));
    EXPECT_EQ(started.load(), 9);
    ninth.release();
}

TEST(ThreadPool, PostingFromManyThreadsQueuesEachTaskOnce) {
    std::vector<std::atomic<int>> counts(4000);
    {
        ThreadPool pool(3);
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&, t] {
                // k = t * 1000 + i gives each task its own counter from 0 to 3999, so a lost task
                // shows as 0 and a repeated one as 2.
                for (int i = 0; i < 1000; ++i) pool.enqueue([&counts, k = t * 1000 + i] { counts[k].fetch_add(1); });
            });
        for (auto& p : posters) p.join();
    }
    for (const auto& c : counts) ASSERT_EQ(c.load(), 1);
}

TEST(ThreadPool, ThrowingTaskCostsOneLineAndTheWorkerLivesOn) {
    std::atomic<int> ran{0};
    testing::internal::CaptureStderr();
    {
        ThreadPool pool(1);
        pool.enqueue([] { throw std::runtime_error("some error occured boom"); });
        pool.enqueue([] { throw 42; });
        pool.enqueue([&] { ran.fetch_add(1); });
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(err.find("some error occured boom"), std::string::npos) << err;
    // Two newlines mean one line per thrown task, including the task that throws an int rather
    // than an exception object.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(ThreadPool, JoinIsIdempotentAndLaterTasksNeverRun) {
    std::atomic<int> ran{0};
    ThreadPool pool(2);
    pool.join();
    // The pool is already joined, so this task must never run, and the second join must return
    // without blocking.
    pool.enqueue([&] { ran.fetch_add(1); });
    pool.join();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, EnginePoolHasEightWorkersFromLoad) { EXPECT_EQ(HFTStorage::pool.workers.size(), 8u); }

}  // namespace
