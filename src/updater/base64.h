#pragma once
// Base64 as the updater's texts carry it: the standard alphabet, padding
// required, nothing else between the symbols (no blanks, no line breaks).

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo::updater {

// The error texts name the offending byte by its decimal value and 0-based
// offset: "Invalid symbol {}, offset {}.", "Invalid last symbol {}, offset
// {}." (its unused bits are not zero), "Invalid input length: {}" (one
// symbol too many for whole bytes; the count of symbols) and "Invalid
// padding" (too few or too many "=").
Result<std::vector<uint8_t>> decode_base64(std::string_view text);

}  // namespace murmo::updater
