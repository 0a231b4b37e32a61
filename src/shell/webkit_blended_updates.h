#pragma once
// WebKitGTK 2.46 to 2.52 on Skia blend each partial update of a view drawn
// without compositing over the frame before it, in the process that shows
// the view, instead of replacing it. On an opaque page nobody sees it; on a
// transparent one whatever fades, shrinks or moves stays behind, and
// half-transparent content thickens with every repaint. Only the composited
// path clears a transparent view before each frame, so there transparent
// views are composited, at the cost of a GL driver in this process too.
// The parts that see GTK and WebKit stay in window_host.cpp and here.

#include <string>

typedef struct _WebKitSettings WebKitSettings;

namespace murmo::shell {

// Whether the WebKitGTK this process runs blends the updates of a view that
// is not composited.
bool webkit_blends_uncomposited_updates();

// Before GTK starts, once. Where updates blend: leaves the GL driver within
// reach of this process, as composited views need it, and sets what keeps
// their cost down, the driver's shader cache in `cache_folder` (a value the
// user set wins). Otherwise keeps GL and compositing out of every process.
void prepare_rendering_environment(const std::string& cache_folder);

// The settings of a transparent view: composited where updates blend, and
// left drawn without compositing elsewhere. Warns when WebKit cannot
// composite (no GL, or compositing switched off by the user).
void settle_transparent_view_rendering(WebKitSettings* settings);

}  // namespace murmo::shell
