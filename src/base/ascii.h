#pragma once
// Case rules of protocol words (header names, charset labels, file names of
// known programs): only A to Z fold, whatever the locale says.

#include <string>
#include <string_view>

namespace murmo {

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace murmo
