/*
 * Probes a window by handing the work to the main thread, where the native window and its web view
 * are used. The screen probe blocks until the main thread has stored its answer. The script probe
 * posts the evaluation and waits on a shared answer that WebKit's callback fills. A missing window
 * and a failed script both come back as error results.
 */
#include "test_build/window_probes.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/native_window.h"
#include "shell/shell.h"

namespace murmo::test_build {
namespace {

using json = nlohmann::ordered_json;

Error window_not_found(std::string_view label) {
    return Error{fmt::format("janela {} não encontrada", label)};
}

// One evaluation's answer, shared by the waiting thread and WebKit's
// callback, which may come after the wait has given up.
struct ScriptAnswer {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Result<json>> value;

    void set(Result<json> answer) {
        std::lock_guard guard(lock);
        value.emplace(std::move(answer));
        ready.notify_all();
    }
};

void on_script_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the heap copy of the shared pointer passed as user data, so this reference is
    // released on each return path.
    std::unique_ptr<std::shared_ptr<ScriptAnswer>> answer(static_cast<std::shared_ptr<ScriptAnswer>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        (*answer)->set(Error{error != nullptr ? error->message : "a página não respondeu"});
        if (error != nullptr) g_error_free(error);
        return;
    }
    json parsed(nullptr);
    if (!jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        if (text != nullptr) {
            // Parsing without exceptions gives a discarded value for bad text, which becomes null
            // below; nothing is thrown into the C caller.
            parsed = json::parse(text, nullptr, false);
            g_free(text);
        }
        if (parsed.is_discarded()) parsed = nullptr;
    }
    g_object_unref(value);
    (*answer)->set(std::move(parsed));
}

}  // namespace

Result<bool> is_shown_on_screen(std::string_view label) {
    std::optional<Result<bool>> shown;
    shell::run_on_main_and_wait([&] {
        const shell::NativeWindow native = shell::native_window(label);
        if (native.window == nullptr) {
            shown.emplace(window_not_found(label));
            return;
        }
        const shell::WindowManagerHold hold = shell::window_manager_hold(native.window);
        // An iconified window counts as shown even while unmapped; only unmapped and not iconic
        // gives false.
        shown.emplace(hold.iconic || !hold.unmapped);
    });
    return std::move(*shown);
}

Result<json> evaluate_page_script(std::string_view label, const std::string& expression) {
    if (shell::on_main_thread()) return Error{"evaluate_page_script na thread principal"};
    auto answer = std::make_shared<ScriptAnswer>();
    // Label, expression and answer are captured by value, because this may run after the caller
    // has timed out and returned.
    shell::post_to_main([label = std::string(label), expression, answer] {
        const shell::NativeWindow native = shell::native_window(label);
        if (native.view == nullptr) {
            answer->set(window_not_found(label));
            return;
        }
        webkit_web_view_evaluate_javascript(native.view, expression.c_str(),
                                            static_cast<gssize>(expression.size()), nullptr, nullptr, nullptr,
                                            on_script_evaluated, new std::shared_ptr<ScriptAnswer>(answer));
    });
    std::unique_lock guard(answer->lock);
    // The predicate also catches an answer set before the wait began, whose notification nobody
    // heard.
    if (!answer->ready.wait_for(guard, kPageScriptTimeout, [&] { return answer->value.has_value(); })) {
        return Error{fmt::format("a página da janela {} não respondeu a tempo", label)};
    }
    return std::move(*answer->value);
}

}  // namespace murmo::test_build
