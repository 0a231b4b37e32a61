#pragma once
// Murmo's icon, drawn in code at any size: the windows and the tray take it
// at 32 px, the desktop entry of the Debian package at 32, 128 and 256 px.

#include <cstdint>

#include "shell/context.h"

namespace murmo::shell {

// A glowing purple orb on a transparent square of `side` × `side` pixels.
RgbaImage draw_window_icon(uint32_t side);

}  // namespace murmo::shell
