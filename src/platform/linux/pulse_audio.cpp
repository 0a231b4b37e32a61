// The audio layer over libpulse. A question to the server uses a short
// connection of its own, but for the mute flag, which one lasting connection
// follows; a capture stream keeps its own connection and main loop, run by a
// capture thread that we start ourselves (so it gets the common thread
// settings) and that ends when the stream is closed or fails.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/exception_guard.h"
#include "base/threads.h"
#include "platform/audio.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientName = "Murmo";
constexpr const char* kStreamName = "Microfone";
constexpr const char* kDefaultSourceName = "@DEFAULT_SOURCE@";
// A server that answers at all answers in milliseconds.
constexpr Clock::duration kServerTimeout = std::chrono::seconds(3);
// The server converts to any rate, from the lowest it accepts up to its limit.
constexpr uint32_t kLowestServerRate = 1;
constexpr uint32_t kHighestServerRate = PA_RATE_MAX;

std::string error_text(int code) {
    const char* text = pa_strerror(code);
    return text != nullptr ? text : "unknown error";
}

std::string context_error(pa_context* context) {
    return error_text(pa_context_errno(context));
}

// Runs `loop` on this thread until `done` holds; false when the deadline
// passes or the loop fails first.
template <typename Done>
bool iterate_until(pa_mainloop* loop, Done done, Clock::time_point deadline) {
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

// One connection to the server with the main loop that drives it.
struct Connection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    void close() {
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop != nullptr) {
            pa_mainloop_free(loop);
            loop = nullptr;
        }
    }
};

Result<void> connect(Connection& connection, Clock::time_point deadline) {
    connection.loop = pa_mainloop_new();
    if (connection.loop == nullptr) return make_error(error_text(PA_ERR_INTERNAL));
    connection.context = pa_context_new(pa_mainloop_get_api(connection.loop), kClientName);
    if (connection.context == nullptr) return make_error(error_text(PA_ERR_INTERNAL));
    if (pa_context_connect(connection.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return make_error(context_error(connection.context));
    }
    pa_context* context = connection.context;
    const bool settled = iterate_until(
        connection.loop,
        [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (!settled) return make_error(error_text(PA_ERR_TIMEOUT));
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return make_error(context_error(context));
    return {};
}

// Waits for a query started on `connection` and releases it.
Result<void> finish_operation(Connection& connection, pa_operation* operation, Clock::time_point deadline) {
    if (operation == nullptr) return make_error(context_error(connection.context));
    const bool done = iterate_until(
        connection.loop, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
        deadline);
    // A cancelled query never calls back into the caller's (stack) result.
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!done) return make_error(error_text(PA_ERR_TIMEOUT));
    return {};
}

struct SourceSnapshot {
    bool found = false;
    std::string name;
    std::optional<std::string> description;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    bool is_monitor = false;
    bool muted = false;
};

SourceSnapshot snapshot_of(const pa_source_info& info) {
    SourceSnapshot snapshot;
    snapshot.found = true;
    snapshot.name = info.name != nullptr ? info.name : "";
    if (info.description != nullptr) snapshot.description = info.description;
    snapshot.sample_rate = info.sample_spec.rate;
    snapshot.channels = info.sample_spec.channels;
    snapshot.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    snapshot.muted = info.mute != 0;
    return snapshot;
}

Result<SourceSnapshot> default_source_snapshot() {
    const Clock::time_point deadline = Clock::now() + kServerTimeout;
    Connection connection;
    if (Result<void> connected = connect(connection, deadline); !connected) return Error{connected.error()};
    SourceSnapshot snapshot;
    pa_operation* operation = pa_context_get_source_info_by_name(
        connection.context, kDefaultSourceName,
        [](pa_context* /*context*/, const pa_source_info* info, int eol, void* user) {
            if (eol == 0 && info != nullptr) *static_cast<SourceSnapshot*>(user) = snapshot_of(*info);
        },
        &snapshot);
    if (Result<void> done = finish_operation(connection, operation, deadline); !done)
        return Error{done.error()};
    if (!snapshot.found) return make_error(error_text(PA_ERR_NOENTITY));
    return snapshot;
}

// ---- the default microphone's mute flag --------------------------------------

// One connection for the life of the process follows the server's change
// notices and keeps the flag, so that asking for it costs no connection and
// no round trip. It runs on a thread of its own that sleeps in the server's
// socket while nothing changes; when the connection fails the flag reads as
// an error and the thread connects again after kMuteWatchRetry.
constexpr auto kMuteWatchRetry = std::chrono::seconds(5);
constexpr auto kMuteWatchMask =
    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);

struct MuteWatch {
    std::mutex lock;
    std::condition_variable answered_signal;
    bool answered = false;  // the first answer (or failure) of the first connection is in
    Result<bool> muted = make_error(error_text(PA_ERR_CONNECTIONREFUSED));
    // The watch thread's own: the default source's index, to pass over
    // notices about other sources.
    uint32_t source_index = PA_INVALID_INDEX;
};

// Never destroyed: the watch thread outlives every caller.
MuteWatch& mute_watch() {
    static auto* watch = new MuteWatch;
    return *watch;
}

void publish_mute(Result<bool> muted) {
    MuteWatch& watch = mute_watch();
    std::lock_guard guard(watch.lock);
    watch.muted = std::move(muted);
    watch.answered = true;
    watch.answered_signal.notify_all();
}

void ask_for_default_source(pa_context* context) {
    pa_operation* operation = pa_context_get_source_info_by_name(
        context, kDefaultSourceName,
        [](pa_context* /*context*/, const pa_source_info* info, int eol, void* /*user*/) {
            if (eol < 0) {
                mute_watch().source_index = PA_INVALID_INDEX;
                publish_mute(make_error(error_text(PA_ERR_NOENTITY)));
            } else if (eol == 0 && info != nullptr) {
                const SourceSnapshot source = snapshot_of(*info);
                mute_watch().source_index = info->index;
                publish_mute(source.is_monitor ? Result<bool>(make_error(error_text(PA_ERR_NOENTITY)))
                                               : Result<bool>(source.muted));
            }
        },
        nullptr);
    if (operation != nullptr) pa_operation_unref(operation);
}

void on_server_change(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                      void* /*user*/) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The default may have moved (server), a source may have come or gone,
    // or the default one changed (its mute flag among the rest).
    const bool concerns_default = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                                  kind != PA_SUBSCRIPTION_EVENT_CHANGE || index == mute_watch().source_index;
    if (concerns_default) ask_for_default_source(context);
}

// One connection's life: follows the notices until the connection fails.
void follow_mute_flag() {
    Connection connection;
    if (Result<void> connected = connect(connection, Clock::now() + kServerTimeout); !connected) {
        publish_mute(Error{connected.error()});
        return;
    }
    pa_context_set_subscribe_callback(connection.context, on_server_change, nullptr);
    if (pa_operation* subscribed =
            pa_context_subscribe(connection.context, kMuteWatchMask, nullptr, nullptr)) {
        pa_operation_unref(subscribed);
    }
    ask_for_default_source(connection.context);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context))) {
        if (pa_mainloop_iterate(connection.loop, 1, nullptr) < 0) break;
    }
    mute_watch().source_index = PA_INVALID_INDEX;
    publish_mute(make_error(context_error(connection.context)));
}

void run_mute_watch() {
    for (;;) {
        run_catching(
            [] { follow_mute_flag(); },
            [](std::optional<std::string_view>) { publish_mute(make_error(error_text(PA_ERR_UNKNOWN))); });
        std::this_thread::sleep_for(kMuteWatchRetry);
    }
}

// ---- capture ---------------------------------------------------------------

struct Capture {
    Connection connection;
    pa_stream* stream = nullptr;
    InputStreamCallbacks callbacks;
    std::vector<float> aligned;  // for the rare packet whose bytes are not float-aligned
    pa_sample_spec sample_spec{};
    bool quick = false;  // the pace asked of the server; capture thread only
    // Capture thread only, once started. Set while the stream is being built,
    // so that a failure there is only the builder's error, not also a
    // stream error.
    bool failed = true;

    // Shared between the capture thread and whoever closes the stream.
    std::mutex lock;
    std::condition_variable ended_signal;
    bool thread_started = false;
    bool loop_closing = false;  // the loop is no longer run and about to be freed
    bool ended = false;
    bool stop_requested = false;

    // Drops the stream, the connection and the callbacks (and whatever they own).
    void tear_down() {
        if (stream != nullptr) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        connection.close();
        callbacks = {};
    }
};

void report_failure(Capture& capture, const std::string& text) {
    if (capture.failed) return;
    capture.failed = true;
    if (capture.callbacks.on_error) capture.callbacks.on_error(text);
}

void deliver(Capture& capture, const void* data, size_t bytes) {
    const size_t count = bytes / sizeof(float);
    if (count == 0 || !capture.callbacks.on_data) return;
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        capture.callbacks.on_data(std::span<const float>(static_cast<const float*>(data), count));
        return;
    }
    capture.aligned.resize(count);
    std::memcpy(capture.aligned.data(), data, count * sizeof(float));
    capture.callbacks.on_data(capture.aligned);
}

// With latency adjustment on, the server sets the source's own latency from
// the packet size: idle blocks let the device and the server sleep too.
pa_buffer_attr buffer_attributes(bool quick, const pa_sample_spec& sample_spec) {
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    const uint32_t packet_ms = quick ? kQuickPacketMs : kIdlePacketMs;
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(packet_ms * PA_USEC_PER_MSEC, &sample_spec));
    return attributes;
}

void keep_pace(Capture& capture) {
    const bool quick = !capture.callbacks.wants_quick_packets || capture.callbacks.wants_quick_packets();
    if (quick == capture.quick) return;
    capture.quick = quick;
    const pa_buffer_attr attributes = buffer_attributes(quick, capture.sample_spec);
    // Asynchronous: packets keep coming at the old pace until the server
    // has it, and none is lost in between.
    if (pa_operation* operation = pa_stream_set_buffer_attr(capture.stream, &attributes, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

void on_readable(pa_stream* stream, size_t /*bytes*/, void* user) {
    auto& capture = *static_cast<Capture*>(user);
    // Nothing may unwind into the server library.
    run_catching(
        [&] {
            while (!capture.failed && pa_stream_readable_size(stream) > 0) {
                const void* data = nullptr;
                size_t bytes = 0;
                if (pa_stream_peek(stream, &data, &bytes) < 0) {
                    report_failure(capture, context_error(capture.connection.context));
                    return;
                }
                if (bytes == 0) return;
                // No data with a length is a hole the server could not fill: skip it.
                if (data != nullptr) deliver(capture, data, bytes);
                pa_stream_drop(stream);
            }
            if (!capture.failed) keep_pace(capture);
        },
        [&](std::optional<std::string_view> what) {
            report_failure(capture, what ? std::string(*what) : error_text(PA_ERR_UNKNOWN));
        });
}

void on_stream_state(pa_stream* stream, void* user) {
    auto& capture = *static_cast<Capture*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        run_catching([&] { report_failure(capture, context_error(capture.connection.context)); },
                     [&](std::optional<std::string_view>) { capture.failed = true; });
    }
}

void run_capture(const std::shared_ptr<Capture>& capture) {
    for (;;) {
        {
            std::lock_guard guard(capture->lock);
            if (capture->stop_requested) break;
        }
        if (capture->failed) break;
        if (pa_mainloop_iterate(capture->connection.loop, 1, nullptr) < 0) {
            // The loop itself broke down: the connection is gone.
            run_catching([&] { report_failure(*capture, context_error(capture->connection.context)); },
                         [&](std::optional<std::string_view>) { capture->failed = true; });
            break;
        }
    }
    {
        std::lock_guard guard(capture->lock);
        capture->loop_closing = true;
    }
    capture->tear_down();
    std::lock_guard guard(capture->lock);
    capture->ended = true;
    capture->ended_signal.notify_all();
}

std::string source_description(const SourceSnapshot& source) {
    return source.description.value_or(source.name);
}

}  // namespace

struct InputStream {
    std::shared_ptr<Capture> capture;
};

void InputStreamCloser::operator()(InputStream* stream) const {
    std::unique_ptr<InputStream> owned(stream);
    if (!stream || !stream->capture) return;
    Capture& capture = *stream->capture;
    std::unique_lock guard(capture.lock);
    if (!capture.thread_started) {
        guard.unlock();
        capture.tear_down();
        return;
    }
    if (!capture.loop_closing) {
        capture.stop_requested = true;
        // Safe from any thread; the loop cannot be freed while we hold the lock.
        pa_mainloop_wakeup(capture.connection.loop);
    }
    capture.ended_signal.wait(guard, [&] { return capture.ended; });
}

std::optional<InputDevice> default_input_device() {
    Result<SourceSnapshot> source = default_source_snapshot();
    if (!source || source->is_monitor || source->channels == 0) return std::nullopt;
    InputDevice device;
    device.id = source->name;
    device.name = source_description(*source);
    device.supported_configs.push_back(
        SupportedInputConfig{source->channels, kLowestServerRate, kHighestServerRate, SampleFormat::F32});
    device.default_config = InputConfig{source->sample_rate, source->channels};
    return device;
}

Result<std::vector<std::string>> input_device_names() {
    const Clock::time_point deadline = Clock::now() + kServerTimeout;
    Connection connection;
    if (Result<void> connected = connect(connection, deadline); !connected) return Error{connected.error()};
    std::vector<std::string> names;
    pa_operation* operation = pa_context_get_source_info_list(
        connection.context,
        [](pa_context* /*context*/, const pa_source_info* info, int eol, void* user) {
            if (eol != 0 || info == nullptr) return;
            if (info->monitor_of_sink != PA_INVALID_INDEX || info->description == nullptr) return;
            static_cast<std::vector<std::string>*>(user)->emplace_back(info->description);
        },
        &names);
    if (Result<void> done = finish_operation(connection, operation, deadline); !done)
        return Error{done.error()};
    return names;
}

Result<bool> default_input_muted() {
    static std::once_flag started;
    std::call_once(started, [] { spawn_thread("", run_mute_watch); });
    MuteWatch& watch = mute_watch();
    std::unique_lock guard(watch.lock);
    // Only the very first question waits, and no longer than one question
    // to the server would.
    watch.answered_signal.wait_for(guard, kServerTimeout, [&] { return watch.answered; });
    return watch.muted;
}

Result<InputStreamHandle> build_input_stream(const InputDevice& device, InputConfig config,
                                             InputStreamCallbacks callbacks) {
    const Clock::time_point deadline = Clock::now() + kServerTimeout;
    auto capture = std::make_shared<Capture>();
    capture->callbacks = std::move(callbacks);
    InputStreamHandle handle(new InputStream{capture});

    pa_sample_spec sample_spec{};
    sample_spec.format = PA_SAMPLE_FLOAT32LE;
    sample_spec.rate = config.sample_rate;
    sample_spec.channels = static_cast<uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
        return make_error(error_text(PA_ERR_INVALID));
    }
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);

    if (Result<void> connected = connect(capture->connection, deadline); !connected) {
        return Error{connected.error()};
    }
    pa_context* context = capture->connection.context;
    capture->stream = pa_stream_new(context, kStreamName, &sample_spec, &map);
    if (capture->stream == nullptr) return make_error(context_error(context));

    capture->sample_spec = sample_spec;
    capture->quick = !capture->callbacks.wants_quick_packets || capture->callbacks.wants_quick_packets();
    const pa_buffer_attr attributes = buffer_attributes(capture->quick, sample_spec);
    // Bound to this device: when it goes away the stream fails (and is
    // reopened) instead of being moved to whatever the server picks, which
    // may be a monitor of the speakers.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    pa_stream_set_state_callback(capture->stream, on_stream_state, capture.get());
    pa_stream_set_read_callback(capture->stream, on_readable, capture.get());
    if (pa_stream_connect_record(capture->stream, device.id.c_str(), &attributes, flags) < 0) {
        return make_error(context_error(context));
    }
    pa_stream* stream = capture->stream;
    const bool settled = iterate_until(
        capture->connection.loop,
        [stream] {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        deadline);
    if (!settled) return make_error(error_text(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return make_error(context_error(context));
    // Failures from here on are the capture thread's to report.
    capture->failed = false;
    return handle;
}

Result<void> start_input_stream(InputStream& handle) {
    Capture& capture = *handle.capture;
    if (capture.failed) return make_error(context_error(capture.connection.context));
    struct Outcome {
        bool done = false;
        bool success = false;
    } outcome;
    pa_operation* operation = pa_stream_cork(
        capture.stream, 0,
        [](pa_stream* /*stream*/, int success, void* user) {
            auto* result = static_cast<Outcome*>(user);
            result->done = true;
            result->success = success != 0;
        },
        &outcome);
    if (Result<void> done = finish_operation(capture.connection, operation, Clock::now() + kServerTimeout);
        !done) {
        return done;
    }
    if (!outcome.success) return make_error(context_error(capture.connection.context));
    {
        std::lock_guard guard(capture.lock);
        capture.thread_started = true;
    }
    spawn_thread("", [shared = handle.capture] { run_capture(shared); });
    return {};
}

}  // namespace murmo
