#pragma once
// Test helper: the events a test program emits, caught by the shell's event
// sink (no shell runs in a test program) for as long as the log lives.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace murmo::testing {

struct EmittedEvent {
    std::string label;  // empty: all windows
    std::string name;
    nlohmann::ordered_json payload;
};

class EventLog {
  public:
    EventLog() {
        shell::set_event_sink(
            [this](std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard guard(lock_);
                events_.push_back({std::string(label), std::string(name), payload});
                changed_.notify_all();
            });
    }
    ~EventLog() { shell::set_event_sink(nullptr); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    std::vector<EmittedEvent> all() const {
        std::lock_guard guard(lock_);
        return events_;
    }

    std::vector<EmittedEvent> named(std::string_view name) const {
        std::vector<EmittedEvent> found;
        for (EmittedEvent& event : all()) {
            if (event.name == name) found.push_back(std::move(event));
        }
        return found;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const EmittedEvent& event : all()) found.push_back(event.name);
        return found;
    }

    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

    // Waits until `count` events named `name` were emitted in all.
    bool wait_for(std::string_view name, size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] {
            size_t seen = 0;
            for (const EmittedEvent& event : events_) seen += event.name == name ? 1 : 0;
            return seen >= count;
        });
    }

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
};

}  // namespace murmo::testing
