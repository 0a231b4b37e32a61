#pragma once
// The thread that owns the microphone: it pre-warms it, tells the pages when
// the microphone is muted, and reopens the stream when the packets stop or
// no sound has come for too long.

#include <chrono>
#include <cstdint>

namespace murmo {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{5000};
inline constexpr std::chrono::milliseconds kReopenPause{400};
inline constexpr uint64_t kCallbackStallMs = 15000;
inline constexpr uint64_t kSignalLimitIdleMs = 20000;
inline constexpr uint64_t kSignalLimitRecordingMs = 30000;
// After this many reopenings without sound, a quiet microphone is left alone longer.
inline constexpr uint32_t kQuickReopenAttempts = 2;
inline constexpr uint64_t kSignalLimitAfterAttemptsMs = 300000;
// Sound this recent means the microphone works: the attempts count again from 0.
inline constexpr uint64_t kSignalFreshMs = 5000;

struct StallInputs {
    uint64_t now_ms = 0;
    uint64_t last_callback_ms = 0;
    uint64_t last_signal_ms = 0;
    bool recording = false;
    uint32_t reopen_attempts = 0;
};

struct StallAssessment {
    uint64_t callback_age_ms = 0;
    uint64_t signal_age_ms = 0;
    uint32_t reopen_attempts = 0;  // after a fresh signal reset it
    bool stalled = false;
};

// The stall rule of one watchdog pass.
StallAssessment assess_stall(const StallInputs& inputs);

// True only when the default microphone reports muted; any failure is false.
bool query_mic_muted();

// The thread body; never returns. Until the first opening succeeds it
// tries again at every period.
[[noreturn]] void mic_watchdog();

}  // namespace murmo
