#include "shell/webkit_blended_updates.h"

#include <webkit2/webkit2.h>

#include "logging/logging.h"
#include "shell/log_target.h"

namespace murmo::shell {
namespace {

// Skia draws the pages since 2.46; before it, updates replaced what they
// covered. The mend reached the 2.52 branch during its life, so some 2.52
// releases are composited for nothing: dearer, never wrong.
constexpr guint kFirstBlendingMinor = 46;
constexpr guint kFirstMendedMinor = 54;
// Names no GPU: WebKit then looks for none.
constexpr const char* kNoRenderDevice = "/dev/null";

}  // namespace

bool webkit_blends_uncomposited_updates() {
    const guint minor = webkit_get_minor_version();
    return webkit_get_major_version() == 2 && minor >= kFirstBlendingMinor && minor < kFirstMendedMinor;
}

void prepare_rendering_environment(const std::string& cache_folder) {
    if (webkit_blends_uncomposited_updates()) {
        // Composited frames come in shared memory and are drawn with cairo:
        // this process brings up GL only for WebKit's check that it could
        // composite, and needs no EGL display of its own.
        g_setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", FALSE);
        // The web process paints the layers on the CPU rather than through
        // the software GL driver: some 50 MB less.
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
        // Without a GPU, the software driver composites on the compositor's
        // own thread: about as many frames as with a thread for every core,
        // for far less CPU.
        g_setenv("LP_NUM_THREADS", "0", FALSE);
        // The GL driver keeps the shaders it compiled with the program's
        // other cached files.
        g_setenv("MESA_SHADER_CACHE_DIR", cache_folder.c_str(), FALSE);
    } else {
        // Nothing is composited, so WebKit's DMA-BUF renderer would only
        // cost memory.
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        // Nor does this process draw with OpenGL: without this, GTK
        // (choosing visuals) and WebKit (checking that it could composite)
        // each bring up the whole GL driver here, tens of megabytes resident
        // for nothing.
        g_setenv("GDK_GL", "disable", FALSE);
    }
    // Without it WebKit brings up an EGL display here to find the GPU for
    // the web process; pages drawn in shared memory need none. The web
    // process loads the software GL driver all the same (some 50 MB
    // resident, most of it LLVM's): creating a page, WebKit reads the
    // compositing setting before the page's own settings reach it and brings
    // up its EGL display, and a web process without one aborts.
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice, FALSE);
}

void settle_transparent_view_rendering(WebKitSettings* settings) {
    if (!webkit_blends_uncomposited_updates()) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    // WebKit keeps its policy when it cannot composite.
    if (webkit_settings_get_hardware_acceleration_policy(settings) !=
        WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
        LOG_WARN(kShellTarget,
                 "WebKitGTK {}.{} sem composição acelerada: a janela transparente pode guardar o que já não "
                 "desenha",
                 webkit_get_major_version(), webkit_get_minor_version());
    }
}

}  // namespace murmo::shell
