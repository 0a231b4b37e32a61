#include "hotkey/receiver.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/recorder.h"
#include "base/exception_guard.h"
#include "base/threads.h"
#include "hotkey/recording_end.h"
#include "hotkey/tail.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "warmup/warmup.h"
#include "win_hook/focus.h"
#include "win_hook/hook_channel.h"

namespace murmo {
namespace {

// Whether the chord now held became a keyboard shortcut. Only the receiver's
// thread reads or writes it, in the order of the hook's messages.
bool g_chord_is_shortcut = false;

// Written before the receiver's thread starts; read only by it.
ReceiverCallbacks g_callbacks;

void set_tray_recording(bool recording) {
    if (g_callbacks.set_tray_recording != nullptr) {
        g_callbacks.set_tray_recording(recording);
    }
}

void clear_toy_mode() {
    if (g_callbacks.clear_toy_mode != nullptr) {
        g_callbacks.clear_toy_mode();
    }
}

// The overlay window is the main thread's: queued, never waited for.
void show_overlay_later() {
    shell::post_to_main([] {
        if (shell::window_exists(shell::kOverlayLabel)) {
            (void)shell::show(shell::kOverlayLabel);
        }
    });
}

// A press during the previous release's tail cuts the tail short and waits
// for it, so that recording is stopped and handed on before the recorder is
// reset for the new one.
void wait_for_previous_tail() {
    if (!tail_running.load()) {
        return;
    }
    tail_cut_requested.store(true);
    for (int poll = 0; poll < kTailWaitPolls; ++poll) {
        if (!tail_running.load()) {
            return;
        }
        std::this_thread::sleep_for(kTailWaitInterval);
    }
    LOG_WARN(logging::kHotkey, "[atalho] cauda anterior não encerrou a tempo — seguindo mesmo assim");
}

// The window that is to receive the dictated text: whatever window of
// another program is in front now. Our own windows never become the target.
void capture_focus_target() {
    const ForegroundWindow foreground = foreground_window();
    if (foreground.window == 0) {
        LOG_INFO(logging::kWinHook, "[foco] capture: foreground=null — preservando alvo anterior");
        return;
    }
    if (foreground.pid == static_cast<uint32_t>(getpid())) {
        LOG_INFO(logging::kWinHook,
                 "[foco] capture: foreground é o PRÓPRIO Murmo {} — preservando alvo anterior {:#x}",
                 describe_window(foreground.window), focus_target_window.load());
        return;
    }
    LOG_INFO(logging::kWinHook, "[foco] capture: alvo = {}", describe_window(foreground.window));
    focus_target_window.store(foreground.window);
}

void on_pressed() {
    LOG_INFO(logging::kHotkey, "[atalho] Pressed ✓");
    g_chord_is_shortcut = false;
    clear_toy_mode();
    wait_for_previous_tail();
    recording_generation.fetch_add(1);
    log_focus_state();
    capture_focus_target();
    shell::emit(kRecordStartEvent);
    set_tray_recording(true);
    show_overlay_later();
    if (Result<void> started = start_recording(); !started) {
        LOG_ERROR(logging::kHotkey, "Falha ao iniciar captura: {}", started.error());
        shell::emit(kAudioErrorEvent, started.error());
        set_tray_recording(false);
        shell::emit(kOverlayIdleEvent);
        return;
    }
    spawn_warm_up();
}

// What the microphone heard while the user typed a shortcut is nobody's
// dictation: it is neither sent, nor pasted, nor counted. The pages end it as
// they end a recording without speech; sent from here, both events come
// before the next chord's "hotkey:record-start".
void drop_shortcut_recording() {
    LOG_INFO(logging::kHotkey, "[atalho] Ctrl+Shift foi um atalho de teclado — gravação descartada");
    (void)stop_recording();
    shell::emit(kTranscriptionEmptyEvent);
    shell::emit(kOverlayIdleEvent);
}

void on_released() {
    LOG_INFO(logging::kHotkey, "[atalho] Released ✓");
    set_tray_recording(false);
    if (std::exchange(g_chord_is_shortcut, false)) {
        drop_shortcut_recording();
        return;
    }
    const uint64_t generation = recording_generation.load();
    tail_cut_requested.store(false);
    tail_running.store(true);
    try {
        spawn_thread("tail-stop", [generation] { finish_recording(generation); });
    } catch (...) {
        // No tail will ever clear it, and every later press would wait for one.
        tail_running.store(false);
        throw;
    }
}

// Whatever a failed message left half done, the user must not be left with a
// tray or an orb that say "recording" for good.
void report_failed_message(std::optional<std::string_view> what) {
    LOG_ERROR(logging::kHotkey, "[atalho] Falha ao tratar evento do teclado: {}",
              what.value_or("exceção desconhecida"));
    set_tray_recording(false);
    shell::emit(kOverlayIdleEvent);
}

void on_diag(const HookEvent& event) {
    LOG_INFO(logging::kWinHook, "[diag] vk={:#04x} {}", event.vk, event.down ? "DOWN" : "UP");
    if (event.down) {
        log_focus_state();
    }
}

}  // namespace

void set_receiver_callbacks(ReceiverCallbacks callbacks) {
    g_callbacks = callbacks;
}

void handle_hook_event(const HookEvent& event) {
    switch (event.kind) {
        case HookEventKind::Pressed:
            on_pressed();
            break;
        case HookEventKind::Released:
            on_released();
            break;
        case HookEventKind::HandsFree:
            LOG_INFO(logging::kWinHook, "[atalho] Mãos-livres ativado (double-tap) ✓");
            shell::emit(kHandsFreeEvent);
            break;
        case HookEventKind::Esc:
            if (shell::window_exists(shell::kOverlayLabel)) {
                shell::emit(kEscEvent);
            }
            break;
        case HookEventKind::Diag:
            on_diag(event);
            break;
        case HookEventKind::Shortcut:
            g_chord_is_shortcut = true;
            break;
    }
}

void handle_next_hook_event(HookChannel& channel, HookEventHandler handle) {
    const HookEvent event = hook_channel_receive(channel);
    (void)run_catching([&] { handle(event); }, report_failed_message);
}

void hotkey_receiver_thread() {
    for (;;) {
        handle_next_hook_event(hook_channel(), handle_hook_event);
    }
}

}  // namespace murmo
