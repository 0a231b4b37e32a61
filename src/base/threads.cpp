/*
 * Starts POSIX threads in two ways. spawn_thread hands a heap-allocated name and body to a
 * detached thread, which names itself, runs the body and passes an escaped exception to the report
 * kept in a process-wide atomic. run_on_joined_thread lends its own body to a thread and waits for
 * it. Both first adjust the stack size to what pthread accepts, but a thread that cannot be
 * created aborts the program in the first case and gives false in the second.
 */
#include "base/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/exception_guard.h"
#include "base/utf8.h"

namespace murmo {
namespace {

// Owned by spawn_thread until pthread_create succeeds, then by thread_entry, which frees it once
// the body returns.
struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

// pthread refuses stacks below its minimum or not a multiple of the page.
std::size_t usable_stack_size(std::size_t requested) {
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    std::size_t size = std::max(requested, minimum);
    if (size % page != 0) {
        // Rounds up to a whole page: with 4096-byte pages, 2100000 leaves a remainder of 2848 and
        // becomes 2101248. Within one page of SIZE_MAX the sum would wrap to a small number, so
        // the largest whole multiple is taken instead.
        size = size > SIZE_MAX - page ? SIZE_MAX - (SIZE_MAX % page) : size + page - size % page;
    }
    return size;
}

// Atomic because the report may be installed while spawned threads are already running.
std::atomic<ThreadFailureReport> g_failure_report{nullptr};

void run_guarded(const std::string& name, const std::function<void()>& body) {
    run_catching(body, [&name](std::optional<std::string_view> what) {
        if (const ThreadFailureReport report = g_failure_report.load()) {
            report(name, what);
        }
    });
}

void* thread_entry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    if (!start->name.empty()) {
        // A name over the limit would be refused whole, not shortened, so it is cut first. The
        // failure report still gets the full name.
        pthread_setname_np(pthread_self(), thread_name_for_kernel(start->name).c_str());
    }
    run_guarded(start->name, start->body);
    return nullptr;
}

void* joined_entry(void* raw) {
    // Still owned by the waiting caller, so nothing is freed here.
    auto* body = static_cast<std::function<void()>*>(raw);
    (*body)();
    return nullptr;
}

// The fatal message names the thread ("jwt-refresh thread"), then gives
// the system's reason.
[[noreturn]] void thread_creation_failed(const std::string& name, int error) {
    std::fprintf(stderr, "%s thread: %s\n", name.empty() ? "unnamed" : name.c_str(), std::strerror(error));
    std::abort();
}

}  // namespace

void set_thread_failure_report(ThreadFailureReport report) {
    g_failure_report.store(report);
}

std::size_t stack_size_from_variable(std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return kDefaultThreadStackBytes;
    }
    std::string_view digits = *value;
    // from_chars accepts no plus sign, so "+65536" must lose it before it is read.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // all_of holds for an empty range, so a lone "+" needs the separate test for emptiness.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefaultThreadStackBytes;
    }
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // A number too large for size_t ends here and gives the default.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return kDefaultThreadStackBytes;
    }
    // Small values, even 0, pass through; spawn_thread raises them to the system's minimum.
    return size;
}

std::size_t common_thread_stack_size() {
    static const std::size_t size = [] {
        const char* value = std::getenv(kMinStackVariable);
        return stack_size_from_variable(value ? std::optional<std::string_view>(value) : std::nullopt);
    }();
    return size;
}

std::string thread_name_for_kernel(std::string_view name) {
    return std::string(utf8_prefix(name, kThreadNameMaxBytes));
}

void spawn_thread(std::string name, std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error = pthread_attr_setstacksize(&attributes, usable_stack_size(common_thread_stack_size()));
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_t thread{};
    if (error == 0) {
        // Only lent until creation succeeds: on failure `start` still owns the block, and its name
        // goes into the fatal message. After success the new thread may free it at once, so it
        // must not be read here again.
        error = pthread_create(&thread, &attributes, thread_entry, start.get());
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        thread_creation_failed(start->name, error);
    }
    (void)start.release();  // owned by the new thread now
}

bool run_on_joined_thread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, usable_stack_size(stack_bytes));
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, joined_entry, &body);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return false;
    }
    // The new thread uses `body` by address, so this function may not return before it ends.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace murmo
