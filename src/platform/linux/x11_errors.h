#pragma once
// X errors on Murmo's own connections (a window that vanished between two
// requests, a grab another client holds) are expected and handled where they
// happen; they must never reach Xlib's default handler, which ends the
// process. Errors on any other connection (the toolkit's) go on to whatever
// handler was installed before.

#include <X11/Xlib.h>

namespace murmo::x11 {

// From now until forget_display, errors on `display` are dropped. False
// when too many connections are kept quiet already (nothing changed).
bool keep_errors_quiet(Display* display);
void forget_display(Display* display);

// Opens a connection whose errors are dropped; null when no display, or
// when its errors could not be kept quiet.
Display* open_quiet_display();
// Closes a connection opened by open_quiet_display.
void close_quiet_display(Display* display);

}  // namespace murmo::x11
