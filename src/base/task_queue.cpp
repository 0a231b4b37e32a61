#include "base/task_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/exception_guard.h"
#include "base/threads.h"

namespace murmo {

struct TaskQueue {
    TaskFailureReport report_failure = nullptr;

    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

namespace {

void run_reporting_failure(const TaskQueue& queue, const std::function<void()>& task) {
    run_catching(task, [&queue](std::optional<std::string_view> what) {
        if (queue.report_failure != nullptr) {
            queue.report_failure(what);
        }
    });
}

[[noreturn]] void run_tasks(TaskQueue& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue.lock);
            queue.ready.wait(lock, [&] { return !queue.tasks.empty(); });
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        // One failed task must not take the worker (and every later task) with it.
        run_reporting_failure(queue, task);
    }
}

}  // namespace

TaskQueue* new_task_queue(std::string thread_name, TaskFailureReport report_failure) {
    auto* queue = new TaskQueue;
    queue->report_failure = report_failure;
    spawn_thread(std::move(thread_name), [queue] { run_tasks(*queue); });
    return queue;
}

void post_task(TaskQueue& queue, std::function<void()> task) {
    {
        std::lock_guard lock(queue.lock);
        queue.tasks.push_back(std::move(task));
    }
    queue.ready.notify_one();
}

}  // namespace murmo
