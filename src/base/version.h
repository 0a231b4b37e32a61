#pragma once
// The one place the program's version text comes from: the build passes the
// project version in MURMO_VERSION.

#include <string_view>

namespace murmo {

inline constexpr std::string_view kAppVersion = MURMO_VERSION;

}  // namespace murmo
