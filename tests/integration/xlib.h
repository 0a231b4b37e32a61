#pragma once
// Xlib for the integration tests, included after gtest and the harness: the
// Xlib macros they would trip over (Bool, Status, None, True, False) go.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#undef Bool
#undef Status
#undef None
#undef True
#undef False
