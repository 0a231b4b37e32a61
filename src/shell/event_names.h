#pragma once
// The names of the events the pages listen for, from the one table in
// shell/event_names.def.

namespace murmo {

#define MURMO_EVENT(constant, name) inline constexpr const char* constant = name;
#include "shell/event_names.def"
#undef MURMO_EVENT

}  // namespace murmo
