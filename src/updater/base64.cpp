/*
 * Strict decoding in two passes: the first refuses foreign symbols, impossible lengths and wrong
 * padding, the second packs six-bit values into bytes and needs no check of the symbols. Both read
 * a table built at compile time. Empty text decodes to no bytes.
 */
#include "updater/base64.h"

#include <fmt/format.h>

#include <array>

namespace murmo::updater {
namespace {

// Lies outside the real values, 0 to 63, so it cannot be mistaken for one.
constexpr uint8_t kNotASymbol = 0xFF;
constexpr char kPadding = '=';
constexpr size_t kSymbolsPerQuantum = 4;
constexpr unsigned kBitsPerSymbol = 6;

constexpr std::array<uint8_t, 256> make_symbol_values() {
    std::array<uint8_t, 256> values{};
    for (auto& value : values) value = kNotASymbol;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        // The cast keeps the index from going negative where char is signed.
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
    return values;
}

constexpr std::array<uint8_t, 256> kSymbolValues = make_symbol_values();

}  // namespace

Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
    // Only a run of "=" at the very end is padding; one anywhere else is a
    // misplaced symbol.
    const size_t symbols =
        text.find_last_not_of(kPadding) == std::string_view::npos ? 0 : text.find_last_not_of(kPadding) + 1;
    const size_t padding = text.size() - symbols;
    for (size_t i = 0; i < symbols; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (kSymbolValues[byte] == kNotASymbol) {
            return make_error(fmt::format("Invalid symbol {}, offset {}.", byte, i));
        }
    }
    // Two symbols left over give one byte and take two "="; three give two bytes and take one. A
    // single one holds six bits, short of a byte.
    const size_t leftover = symbols % kSymbolsPerQuantum;
    if (leftover == 1) return make_error(fmt::format("Invalid input length: {}", symbols));
    const size_t expected_padding = leftover == 0 ? 0 : kSymbolsPerQuantum - leftover;
    if (padding != expected_padding) return make_error("Invalid padding");

    std::vector<uint8_t> bytes;
    // Enough for the largest remainder: 7 symbols reserve 3 + 2 = 5 bytes.
    bytes.reserve(symbols / kSymbolsPerQuantum * 3 + 2);
    uint32_t accumulator = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << kBitsPerSymbol) | kSymbolValues[static_cast<unsigned char>(text[i])];
        bits += kBitsPerSymbol;
        if (bits >= 8) {
            bits -= 8;
            // For "TQ==" the values 19 and 16 make 1232: the byte is 1232 >> 4 = 77 and the four
            // bits left are zero. "TR==" makes 1233, leaves 1 and is refused below.
            bytes.push_back(static_cast<uint8_t>(accumulator >> bits));
            accumulator &= (1U << bits) - 1;
        }
    }
    // The last symbol's unused low bits must be zero, or two texts would
    // decode to the same bytes.
    if (bits != 0 && accumulator != 0) {
        const size_t last = symbols - 1;
        return make_error(
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    return bytes;
}

}  // namespace murmo::updater
