#pragma once
// What links a chord release to the next chord press. The release hands its
// generation to the "tail-stop" thread, which keeps recording for up to a
// second; a press during that tail cuts it short and waits for it, and a
// press that comes anyway makes the late tail drop its stop.

#include <atomic>
#include <cstdint>

namespace murmo {

inline std::atomic<bool> tail_cut_requested{false};
inline std::atomic<bool> tail_running{false};
inline std::atomic<uint64_t> recording_generation{0};

}  // namespace murmo
