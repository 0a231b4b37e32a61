#pragma once
// The asynchronous runtime: worker threads that take the tasks handed to
// them in the order they came. With one worker the tasks run one after
// another; with more, up to that many run at once. Callers return at once
// and learn nothing of a task's outcome.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmo {

// Logs a task that ended in an exception: with its what(), or with none
// when it threw something that is not a std::exception. The worker goes on
// with the next task.
using TaskFailureReport = void (*)(std::optional<std::string_view> what);

struct TaskQueue;

// A queue served by up to `max_workers` (at least one) threads named
// `thread_name` unless that is empty. The first worker starts at once; each
// further one only when a task arrives while every worker is busy. Never
// destroyed: tasks may still be queued or running when the process ends.
TaskQueue* new_task_queue(std::string thread_name, TaskFailureReport report_failure,
                          std::size_t max_workers = 1);

void post_task(TaskQueue& queue, std::function<void()> task);

}  // namespace murmo
