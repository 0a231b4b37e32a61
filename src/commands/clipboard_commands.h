#pragma once
// The page's copy of the last transcription.

#include <string_view>

#include "commands/dispatcher.h"

namespace murmo::commands {

inline constexpr std::string_view kNothingToCopy = "Nenhum texto para copiar";
inline constexpr std::string_view kStateUnavailable = "Estado indisponível";

// Puts the last transcription on the clipboard as text; fails with the
// clipboard layer's error text unchanged.
CommandResult copy_last_text(const shell::Invocation& call);

}  // namespace murmo::commands
