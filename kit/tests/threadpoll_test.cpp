#include "compat/threadpoll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Poll.h"

using nrx::test::PollUntil;

namespace {

// A gate that tasks wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    std::atomic<int> ran{0};

    void Open() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    bool WaitEntered(int n) {
        return PollUntil([&] { return entered.load() >= n; });
    }
};

void* GatedTask(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    gate->entered++;
    std::unique_lock<std::mutex> l(gate->m);
    gate->cv.wait(l, [&] { return gate->open; });
    gate->ran++;
    return nullptr;
}

void* OrderTask(void* arg) {
    static std::mutex m;
    auto* pair = static_cast<std::pair<std::vector<int>*, int>*>(arg);
    std::lock_guard<std::mutex> l(m);
    pair->first->push_back(pair->second);
    return nullptr;
}

}  // namespace

TEST(ThreadPool, RefusesBadArguments) {
    EXPECT_EQ(threadpoll_add_task(nullptr, GatedTask, nullptr), -1);
    EXPECT_EQ(threadpoll_destroy(nullptr), -1);
    EXPECT_EQ(threadpoll_create(3, 2, 12), nullptr);
    EXPECT_EQ(threadpoll_create(1, 2, 0), nullptr);
    threadpoll_t* pool = threadpoll_create(1, 1, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(threadpoll_add_task(pool, nullptr, nullptr), -1);
    EXPECT_EQ(threadpoll_destroy(pool), 0);
}

TEST(ThreadPool, OneWorkerRunsTasksInArrivalOrder) {
    threadpoll_t* pool = threadpoll_create(1, 1, 4);
    ASSERT_NE(pool, nullptr);
    std::vector<int> order;
    std::vector<std::pair<std::vector<int>*, int>> args;
    for (int i = 0; i < 20; ++i) args.push_back({&order, i});
    for (auto& a : args) ASSERT_EQ(threadpoll_add_task(pool, OrderTask, &a), 0);
    EXPECT_TRUE(PollUntil([&] { return threadpoll_get_counts(pool).queueCount == 0; }));
    EXPECT_TRUE(PollUntil([&] { return threadpoll_get_counts(pool).busyThreads == 0; }));
    ASSERT_EQ(threadpoll_destroy(pool), 0);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, FullRingBlocksAddUntilAWorkerTakesATask) {
    // At most two workers, so the manager cannot add room by growing.
    threadpoll_t* pool = threadpoll_create(2, 2, 12);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    for (int i = 0; i < 14; ++i) ASSERT_EQ(threadpoll_add_task(pool, GatedTask, &gate), 0);
    EXPECT_TRUE(gate.WaitEntered(2));
    EXPECT_EQ(threadpoll_get_counts(pool).queueCount, 12);

    std::atomic<bool> added{false};
    std::thread adder([&] {
        EXPECT_EQ(threadpoll_add_task(pool, GatedTask, &gate), 0);
        added = true;
    });
    // The thirteenth waiting task has no room until the gate lets a worker move on; the
    // pause only gives a wrong implementation the chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(added.load());
    gate.Open();
    adder.join();
    EXPECT_TRUE(added.load());
    EXPECT_TRUE(PollUntil([&] { return gate.ran.load() == 15; }));
    EXPECT_EQ(threadpoll_destroy(pool), 0);
}

TEST(ThreadPool, DestroyDropsQueuedTasksAndReleasesABlockedAdd) {
    threadpoll_t* pool = threadpoll_create(1, 1, 2);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(threadpoll_add_task(pool, GatedTask, &gate), 0);
    EXPECT_TRUE(gate.WaitEntered(1));
    std::atomic<int> blocked_result{1};
    std::thread adder([&] { blocked_result = threadpoll_add_task(pool, GatedTask, &gate); });
    std::thread destroyer([&] { EXPECT_EQ(threadpoll_destroy(pool), 0); });
    EXPECT_TRUE(PollUntil([&] { return blocked_result.load() != 1; }));
    EXPECT_EQ(blocked_result.load(), -1);
    // Destroy waits for the running task; once it returns, the queued two never run.
    gate.Open();
    destroyer.join();
    adder.join();
    EXPECT_EQ(gate.ran.load(), 1);
}

TEST(ThreadPool, ManagerGrowsForWaitingTasksAndShrinksToTheMinimum) {
    threadpoll_t* pool = threadpoll_create_cycle(2, 12, 12, 20);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    for (int i = 0; i < 12; ++i) ASSERT_EQ(threadpoll_add_task(pool, GatedTask, &gate), 0);
    EXPECT_TRUE(gate.WaitEntered(12));  // needs ten workers more than the two it started with
    EXPECT_EQ(threadpoll_get_counts(pool).liveThreads, 12);
    gate.Open();
    // The manager may let idle workers go while the last tasks still run.
    EXPECT_TRUE(PollUntil([&] {
        const threadpoll_counts counts = threadpoll_get_counts(pool);
        return counts.liveThreads == 2 && counts.busyThreads == 0;
    }));
    EXPECT_EQ(threadpoll_get_counts(pool).queueCount, 0);
    // Slots freed by the workers that left are used again.
    Gate second;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(threadpoll_add_task(pool, GatedTask, &second), 0);
    EXPECT_TRUE(second.WaitEntered(6));
    second.Open();
    EXPECT_EQ(threadpoll_destroy(pool), 0);
}

TEST(ThreadPool, ZeroMinimumStartsWorkersOnlyFromTheManager) {
    threadpoll_t* pool = threadpoll_create_cycle(0, 2, 4, 20);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(threadpoll_get_counts(pool).liveThreads, 0);
    Gate gate;
    gate.Open();
    ASSERT_EQ(threadpoll_add_task(pool, GatedTask, &gate), 0);
    EXPECT_TRUE(PollUntil([&] { return gate.ran.load() == 1; }));
    EXPECT_EQ(threadpoll_destroy(pool), 0);
}
