#pragma once
// The asynchronous runtime: one worker thread that runs the tasks handed to
// it one after another, in the order they came. Callers return at once and
// learn nothing of a task's outcome.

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

// A queue and its worker, named `thread_name` unless that is empty. Never
// destroyed: tasks may still be queued or running when the process ends.
TaskQueue* new_task_queue(std::string thread_name, TaskFailureReport report_failure);

void post_task(TaskQueue& queue, std::function<void()> task);

}  // namespace murmo
