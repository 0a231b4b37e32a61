#include "hotkey/processing.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "config/app_state.h"
#include "hotkey/pastable_text.h"
#include "hotkey/paste.h"
#include "hotkey/usage.h"
#include "logging/logging.h"
#include "refresh/refresh.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "win_hook/focus.h"

namespace murmo {
namespace {

using nlohmann::ordered_json;

constexpr const char* kNotConfiguredText =
    "Configure ~/.murmo/config.toml e faça login para ativar a transcrição";
constexpr const char* kSessionExpiredText = "Sessão expirada — abra o Murmo e faça login novamente";
constexpr const char* kNoTextFieldText = "Nenhum campo de texto estava em foco";

// Either marks an error answer that came from a rejected access token.
constexpr std::string_view kTokenWord = "token";
constexpr std::string_view kUnauthorizedStatus = "401";

ordered_json audio_ready_payload(const RecordingResult& recording) {
    // The pages get the 32-bit peak widened as it is, not rounded to a
    // shorter decimal.
    const ordered_json peak = std::isfinite(recording.peak_level)
                                  ? ordered_json(static_cast<double>(recording.peak_level))
                                  : nullptr;
    return {{"duration_ms", recording.duration_ms},
            {"peak_level", peak},
            {"vad_trimmed", recording.vad_trimmed},
            {"wav_size_bytes", recording.wav.size()}};
}

ordered_json transcription_payload(const TranscriptionResult& result) {
    return {{"duration_ms", result.duration_ms},
            {"final_text", result.final_text},
            {"raw_text", result.raw_text},
            {"whisper_only", result.whisper_only}};
}

// A peak that is not a number compares false and so counts as loud enough.
bool is_silent_or_short(const RecordingResult& recording) {
    return recording.peak_level < kSilencePeakLevel || recording.duration_ms < kShortestRecordingMs;
}

std::optional<Endpoint> current_endpoint() {
    const std::shared_ptr<AppConfig> config = shell::try_state<AppConfig>();
    if (!config) {
        return std::nullopt;
    }
    return transcribe_endpoint(*config);
}

bool token_was_rejected(std::string_view error) {
    return ascii_lowercase(error).find(kTokenWord) != std::string::npos ||
           error.find(kUnauthorizedStatus) != std::string_view::npos;
}

void report_failure(const std::string& error) {
    LOG_ERROR(logging::kHotkey, "Transcrição falhou: {}", error);
    shell::emit(kTranscriptionErrorEvent, error);
}

// The transcription, after at most one token refresh and retry; none when
// the path ended with its error event.
std::optional<TranscriptionResult> transcribe_with_retry(const Endpoint& endpoint,
                                                         const std::vector<uint8_t>& wav,
                                                         const ProcessingSteps& steps) {
    Result<TranscriptionResult> first = steps.transcribe(endpoint, wav);
    if (first) {
        return std::move(first).value();
    }
    if (!token_was_rejected(first.error())) {
        report_failure(first.error());
        return std::nullopt;
    }
    LOG_WARN(logging::kHotkey, "Token rejeitado ({}) — renovando JWT e repetindo transcrição", first.error());
    std::string final_error = kSessionExpiredText;
    if (steps.refresh()) {
        if (const std::optional<Endpoint> renewed = current_endpoint()) {
            Result<TranscriptionResult> retry = steps.transcribe(*renewed, wav);
            if (retry) {
                return std::move(retry).value();
            }
            final_error = retry.error();
        }
    }
    LOG_ERROR(logging::kHotkey, "Transcrição falhou mesmo após renovar o token: {}", final_error);
    shell::emit(kTranscriptionErrorEvent, final_error);
    return std::nullopt;
}

void paste_and_report(const std::string& text, const ProcessingSteps& steps) {
    bool text_field = false;
    Result<void> pasted;
    {
        // From the focus give-back to the end of the paste: another paste
        // in between would save our text as "the previous clipboard" and
        // put it back over its own, or steal the focus we just gave back.
        const PasteTurn turn = take_paste_turn();
        // Read while the focus settles, not on the way to the keys.
        steps.save_clipboard(turn);
        steps.restore_focus();
        std::this_thread::sleep_for(steps.focus_settle_delay);
        pasted = steps.paste(turn, text, [&] {
            text_field = steps.is_text_field();
            return text_field;
        });
    }
    if (!pasted) {
        LOG_ERROR(logging::kHotkey, "Auto-paste falhou: {}", pasted.error());
        shell::emit(kPasteErrorEvent, pasted.error());
    } else if (text_field) {
        LOG_INFO(logging::kHotkey, "Auto-paste OK ✓");
        shell::emit(kPasteDoneEvent);
    } else {
        LOG_WARN(logging::kHotkey, "Auto-paste sem campo de texto em foco — popup de resgate");
        shell::emit(kPasteErrorEvent, kNoTextFieldText);
    }
}

// Everything up to the closing "overlay:idle".
void process_until_idle(const RecordingResult& recording, const ProcessingSteps& steps) {
    LOG_INFO(logging::kHotkey, "Áudio: {}ms {} bytes peak={:.3f} vad={}", recording.duration_ms,
             recording.wav.size(), recording.peak_level, recording.vad_trimmed);
    shell::emit(kAudioReadyEvent, audio_ready_payload(recording));

    if (is_silent_or_short(recording)) {
        LOG_INFO(logging::kHotkey, "Sem fala detectada (peak={:.3f}, {}ms) — pulando transcrição",
                 recording.peak_level, recording.duration_ms);
        shell::emit(kTranscriptionEmptyEvent);
        return;
    }

    const std::optional<Endpoint> endpoint = current_endpoint();
    if (!endpoint) {
        LOG_WARN(logging::kHotkey, "Configuração Supabase ausente");
        shell::emit(kTranscriptionSkipEvent, kNotConfiguredText);
        return;
    }

    const std::optional<TranscriptionResult> result = transcribe_with_retry(*endpoint, recording.wav, steps);
    if (!result) {
        return;
    }
    // What is kept, counted and pasted; the pages get the answer as it came.
    const std::string text = pastable_text(result->final_text);
    LOG_INFO(logging::kHotkey, "Transcrição OK ({} chars)", count_code_points(text));

    if (trim_white_space(text).empty()) {
        LOG_INFO(logging::kHotkey, "Transcrição vazia — nada para colar");
        shell::emit(kTranscriptionEmptyEvent);
        return;
    }

    if (const std::shared_ptr<AppState> state = shell::try_state<AppState>()) {
        set_last_text(*state, text);
    }
    const uint64_t total = steps.record_usage(text);
    shell::emit(kUsageUpdateEvent, ordered_json{{"limit", kWeeklyWordLimit}, {"words", total}});
    shell::emit(kTranscriptionDoneEvent, transcription_payload(*result));

    paste_and_report(text, steps);
    // Nothing waits for the disk before the paste.
    steps.save_usage();
}

}  // namespace

ProcessingSteps default_processing_steps() {
    return ProcessingSteps{
        .transcribe = transcribe_blocking,
        .refresh = refresh_jwt,
        .save_clipboard = save_clipboard_ahead,
        .restore_focus = murmo::restore_focus,
        .is_text_field = focus_is_text_field,
        .paste = paste_in_turn,
        .record_usage = add_usage,
        .save_usage = murmo::save_usage,
    };
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the thread hands its recording over.
void process_recording_with(RecordingResult recording, const ProcessingSteps& steps) {
    try {
        process_until_idle(recording, steps);
    } catch (...) {
        // The thread's own handler logs it; the orb must not stay busy.
        shell::emit(kOverlayIdleEvent);
        throw;
    }
    shell::emit(kOverlayIdleEvent);
}

void process_recording(RecordingResult recording) {
    static const ProcessingSteps steps = default_processing_steps();
    process_recording_with(std::move(recording), steps);
}

}  // namespace murmo
