/*
 * Runs queues with real worker threads to check the order of tasks, the reporting of thrown values
 * and the limit on tasks running at once. The first test holds its worker back with a promise, the
 * second holds a whole group back with a condition variable, so that the state in between can be
 * observed. Both wait for the last task before they read the results.
 */
#include "base/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace murmo {
namespace {

// Only an upper bound for waits that should end quickly: a stuck queue fails the test instead of
// hanging it.
constexpr std::chrono::seconds kPatience{5};

// The reports are written on a worker and read on the test's thread, so both sides take this lock.
std::mutex g_reports_lock;
std::vector<std::optional<std::string>> g_reports;

// Copies the text, since a view need not stay valid after the call. No value, unlike an empty
// text, means that something without a message was thrown, such as the int 7 below.
void collect_report(std::optional<std::string_view> what) {
    std::lock_guard lock(g_reports_lock);
    g_reports.emplace_back(what ? std::optional<std::string>(*what) : std::nullopt);
}

TEST(TaskQueue, RunsTasksInOrderOnOneWorkerThatOutlivesFailures) {
    TaskQueue* queue = new_task_queue("test-queue", collect_report);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;

    // Keeps the only worker busy until the release, so the later posts can return only if they do
    // not wait for their tasks.
    post_task(*queue, [&, released] {
        released.wait();
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    post_task(*queue, [] { throw std::runtime_error("boom"); });
    post_task(*queue, [] { throw 7; });
    post_task(*queue, [&] {
        order.push_back(2);
        threads.push_back(std::this_thread::get_id());
        done.set_value();
    });
    // Every post came back while the first task still waits.
    release.set_value();
    // With one worker in posting order, the end of the last task means that the earlier ones and
    // their reports are finished too.
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);

    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(threads.size(), 2U);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    std::lock_guard lock(g_reports_lock);
    EXPECT_EQ(g_reports, (std::vector<std::optional<std::string>>{"boom", std::nullopt}));
}

// Every task of a batch waits until the whole batch has started: that only
// ends when the queue runs as many at once as the batch holds.
TEST(TaskQueue, RunsUpToItsWorkerCountAtOnceAndQueuesTheRest) {
    constexpr std::size_t kWorkers = 3;
    TaskQueue* queue = new_task_queue("test-pool", collect_report, kWorkers);
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most_at_once = 0;
    std::size_t finished = 0;
    bool release = false;

    for (std::size_t i = 0; i < kWorkers + 2; ++i) {
        post_task(*queue, [&] {
            std::unique_lock held(lock);
            ++running;
            most_at_once = std::max(most_at_once, running);
            changed.notify_all();
            // Waiting gives up the lock, so further tasks can enter and be counted while this one
            // still counts as running.
            changed.wait(held, [&] { return release; });
            --running;
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock held(lock);
    ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return running == kWorkers; }))
        << running << " of " << kWorkers << " tasks started";
    // The two extra tasks wait for a free worker rather than a new one.
    EXPECT_FALSE(changed.wait_for(held, std::chrono::milliseconds(100), [&] { return running > kWorkers; }));
    // Set with the lock held, so no task can miss it. The two remaining tasks find it true and
    // pass straight through.
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return finished == kWorkers + 2; }));
    EXPECT_EQ(most_at_once, kWorkers);
}

}  // namespace
}  // namespace murmo
