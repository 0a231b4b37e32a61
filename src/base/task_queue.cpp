/*
 * Tasks pass through one deque under one mutex: post_task appends at the back, and each worker
 * thread loops in run_tasks, taking from the front and running the task with the lock released.
 * The counts of workers, also kept under that lock, tell post_task whether to start another
 * thread. Workers never leave their loop, so the queue they refer to must outlive them.
 */
#include "base/task_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/exception_guard.h"
#include "base/threads.h"

namespace murmo {

struct TaskQueue {
    std::string thread_name;
    TaskFailureReport report_failure = nullptr;
    std::size_t max_workers = 1;

    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    std::size_t workers = 0;
    // Includes a worker already woken that has not yet retaken the lock, so it is compared with
    // the number of queued tasks, not with zero: with 1 idle and 2 queued, another worker is due.
    std::size_t idle_workers = 0;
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
            ++queue.idle_workers;
            queue.ready.wait(lock, [&] { return !queue.tasks.empty(); });
            --queue.idle_workers;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        // One failed task must not take the worker (and every later task) with it.
        run_reporting_failure(queue, task);
    }
}

// Called with the queue's lock held.
void start_worker(TaskQueue& queue) {
    ++queue.workers;
    spawn_thread(queue.thread_name, [&queue] { run_tasks(queue); });
}

}  // namespace

TaskQueue* new_task_queue(std::string thread_name, TaskFailureReport report_failure,
                          std::size_t max_workers) {
    auto* queue = new TaskQueue;
    queue->thread_name = std::move(thread_name);
    queue->report_failure = report_failure;
    queue->max_workers = std::max<std::size_t>(max_workers, 1);
    std::lock_guard lock(queue->lock);
    start_worker(*queue);
    return queue;
}

void post_task(TaskQueue& queue, std::function<void()> task) {
    {
        std::lock_guard lock(queue.lock);
        queue.tasks.push_back(std::move(task));
        // Idle workers will take what is queued; only tasks beyond them need
        // a new worker.
        if (queue.tasks.size() > queue.idle_workers && queue.workers < queue.max_workers) {
            start_worker(queue);
        }
    }
    // A notification that finds nobody waiting loses nothing, as a worker checks the deque before
    // it sleeps.
    queue.ready.notify_one();
}

}  // namespace murmo
