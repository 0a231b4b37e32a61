#pragma once
// The process-wide log. Call sites go through the LOG_* macros, which test
// the level against one atomic before any formatting happens, so a disabled
// record costs a single comparison.

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmo::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class ColourChoice { Always, Never, Auto };

// The program's own targets, one per module.
inline constexpr std::string_view kLib = "murmo_lib";
inline constexpr std::string_view kConfig = "murmo_lib::config";
inline constexpr std::string_view kCommands = "murmo_lib::commands";
inline constexpr std::string_view kHotkey = "murmo_lib::hotkey";
inline constexpr std::string_view kWinHook = "murmo_lib::win_hook";
inline constexpr std::string_view kAudio = "murmo_lib::audio";
inline constexpr std::string_view kVad = "murmo_lib::vad";
inline constexpr std::string_view kTranscribe = "murmo_lib::transcribe";
inline constexpr std::string_view kRefresh = "murmo_lib::refresh";
inline constexpr std::string_view kWarmup = "murmo_lib::warmup";
inline constexpr std::string_view kUpdater = "murmo_lib::updater";

// The most verbose level any directive lets through; Off until init.
inline std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

inline bool level_may_pass(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Filters, formats and writes one record. Callers normally use the macros.
void write_record(Level level, std::string_view target, std::string_view message);

// Installs the logger from MURMO_LOG / MURMO_LOG_STYLE writing to `file`
// (the data folder's "ulk.log"), falling back to standard error. Call once,
// before any other thread exists.
void init_logging(std::optional<std::filesystem::path> file);

// What init_logging derives from the environment, made explicit for tests.
// Either also makes the log the report of an exception that ends a thread.
struct LogSettings {
    std::string filter = "info";
    ColourChoice colour = ColourChoice::Auto;
    std::optional<std::filesystem::path> file;  // none: standard error
};
void init_logging_with(const LogSettings& settings);

// Flushes the sink; used right before the process ends without destructors.
void flush_log();

}  // namespace murmo::logging

#define MURMO_LOG_AT(level, target, ...)                                               \
    do {                                                                               \
        if (::murmo::logging::level_may_pass(level)) {                                 \
            ::murmo::logging::write_record(level, target, ::fmt::format(__VA_ARGS__)); \
        }                                                                              \
    } while (0)

#define LOG_ERROR(target, ...) MURMO_LOG_AT(::murmo::logging::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) MURMO_LOG_AT(::murmo::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) MURMO_LOG_AT(::murmo::logging::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) MURMO_LOG_AT(::murmo::logging::Level::Debug, target, __VA_ARGS__)
