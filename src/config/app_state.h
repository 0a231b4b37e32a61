#pragma once
// The application state: the last transcription, for copying and re-pasting.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace murmo {

struct AppState {
    std::mutex mutex;
    std::optional<std::string> last_text;
};

inline std::optional<std::string> get_last_text(AppState& state) {
    std::lock_guard lock(state.mutex);
    return state.last_text;
}

inline void set_last_text(AppState& state, std::string text) {
    std::lock_guard lock(state.mutex);
    state.last_text = std::move(text);
}

}  // namespace murmo
