#include "base/task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace murmo {
namespace {

constexpr std::chrono::seconds kPatience{5};

std::mutex g_reports_lock;
std::vector<std::optional<std::string>> g_reports;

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
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);

    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(threads.size(), 2U);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    std::lock_guard lock(g_reports_lock);
    EXPECT_EQ(g_reports, (std::vector<std::optional<std::string>>{"boom", std::nullopt}));
}

}  // namespace
}  // namespace murmo
