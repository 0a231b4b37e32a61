/*
 * Turns a request path into the bytes and content type of one file from a table of
 * Brotli-compressed pages. serve_page normalises the path, picks an entry through a fixed chain of
 * fallbacks, decompresses it and then derives the type from the decoded bytes or the entry's key.
 * The table belongs to the caller and nothing is cached between calls, so the same request does
 * the same work again.
 */
#include "shell/pages.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "logging/logging.h"
#include "shell/log_target.h"

namespace murmo::shell {
namespace {

constexpr std::string_view kIndexPage = "index.html";
// The step by which the output buffer grows, not a limit on the size of a page.
constexpr size_t kDecodeChunk = size_t{64} * 1024;

// Decodes in one pass, so decoded text is not decoded again: "%2541" becomes "%41", not "A". A "%"
// without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
    auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: in "%41" i + 2 is 2, below the size 3, while in "%4" it is not
        // below 2 and the "%" stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The request path in the form the rest of the lookup works on: no leading
// "/", "index.html" for the root.
std::string normalised_path(std::string_view request_path) {
    // One trailing slash goes before decoding and one leading slash after it, so "/overlay/" gives
    // "overlay" and "/" is left empty.
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // Also guards the next line, since front() needs a non-empty string.
    if (path.empty()) return std::string(kIndexPage);
    if (path.front() == '/') path.erase(0, 1);
    return path;
}

// Table keys start with "/" and `path` does not: "index.html" (10 characters) matches
// "/index.html" (11). The first match wins, and the returned pointer reaches into the caller's
// table.
const PageFile* find_entry(std::span<const PageFile> files, std::string_view path) {
    for (const PageFile& file : files) {
        // The size test comes first because it proves the key non-empty, which front() and
        // substr(1) rely on.
        if (file.key.size() == path.size() + 1 && file.key.front() == '/' && file.key.substr(1) == path)
            return &file;
    }
    return nullptr;
}

// An unknown path, a missing asset included, ends at the index page rather than at nothing as long
// as the table has one.
const PageFile* find_with_fallbacks(std::span<const PageFile> files, const std::string& path) {
    if (const PageFile* exact = find_entry(files, path)) return exact;
    const std::array<std::string, 3> fallbacks = {path + ".html", path + "/index.html",
                                                  std::string(kIndexPage)};
    for (const std::string& candidate : fallbacks) {
        LOG_DEBUG(kShellTarget, "página {} não encontrada, tentando {}", path, candidate);
        if (const PageFile* entry = find_entry(files, candidate)) return entry;
    }
    return nullptr;
}

bool starts_with_bytes(std::span<const uint8_t> bytes, std::string_view signature, size_t offset = 0) {
    if (bytes.size() < offset + signature.size()) return false;
    for (size_t i = 0; i < signature.size(); ++i) {
        // The cast matters for bytes above 0x7f: where char is signed, '\x89' is negative and
        // would not equal the unsigned 0x89 in the data.
        if (bytes[offset + i] != static_cast<uint8_t>(signature[i])) return false;
    }
    return true;
}

// Only the cheap, unambiguous signatures of binary formats.
std::string_view sniffed_type(std::span<const uint8_t> bytes) {
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
    // RIFF is a container shared with other formats such as WAV, so the form name at offset 8,
    // behind the four size bytes, has to agree too.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "image/webp";
    if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
    if (starts_with_bytes(bytes, "wOFF")) return "font/woff";
    // The explicit length is needed: built from the bare literal, the view would stop at the
    // leading NUL, be empty and match every file.
    if (starts_with_bytes(bytes, std::string_view("\0asm", 4))) return "application/wasm";
    return {};
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// The order is free because the leading dot keeps the suffixes apart: "a.mjs" does not end with
// ".js", nor does "a.json".
constexpr std::array kExtensionTypes = {
    ExtensionType{".html", "text/html"},      ExtensionType{".js", "text/javascript"},
    ExtensionType{".mjs", "text/javascript"}, ExtensionType{".css", "text/css"},
    ExtensionType{".svg", "image/svg+xml"},   ExtensionType{".json", "application/json"},
    ExtensionType{".png", "image/png"},       ExtensionType{".ico", "image/x-icon"},
    ExtensionType{".woff2", "font/woff2"},    ExtensionType{".txt", "text/plain"},
};

constexpr std::string_view kUnknownType = "application/octet-stream";

}  // namespace

// The decoded size is not known beforehand, so the buffer grows until the decoder reports the end.
// The whole input is offered at once; a request for more input therefore means it was cut short.
std::optional<std::vector<uint8_t>> decompress_page(std::span<const uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::vector<uint8_t> out;
    size_t available_in = compressed.size();
    const uint8_t* next_in = compressed.data();
    for (;;) {
        size_t written = out.size();
        out.resize(written + kDecodeChunk);
        size_t available_out = kDecodeChunk;
        // Computed anew in each round, because the resize may have moved the buffer.
        uint8_t* next_out = out.data() + written;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                   &available_out, &next_out, nullptr);
        // Drops the unfilled tail. For a page of 100000 bytes the second round ends with 31072
        // bytes unused, and 131072 - 31072 leaves 100000.
        out.resize(out.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // corrupt, or truncated input
    }
}

// Bytes win over the name: a key ending in ".png" whose content is WebP yields "image/webp".
std::string content_type_of(std::string_view key, std::span<const uint8_t> bytes) {
    bool is_svg = key.ends_with(".svg");
    if (!is_svg) {
        std::string_view sniffed = sniffed_type(bytes);
        if (!sniffed.empty()) return std::string(sniffed);
    }
    for (const ExtensionType& entry : kExtensionTypes) {
        if (key.ends_with(entry.extension)) return std::string(entry.type);
    }
    return std::string(kUnknownType);
}

std::optional<ServedPage> serve_page(std::span<const PageFile> files, std::string_view request_path) {
    const PageFile* entry = find_with_fallbacks(files, normalised_path(request_path));
    if (entry == nullptr) return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = decompress_page(entry->compressed);
    if (!bytes) {
        LOG_ERROR(kShellTarget, "página {} corrompida na tabela", entry->key);
        return std::nullopt;
    }
    ServedPage page;
    page.key = std::string(entry->key);
    // Must precede the move below, which empties `bytes`. The entry's key counts, not the request:
    // "/overlay" answered by "/overlay.html" is "text/html".
    page.content_type = content_type_of(entry->key, *bytes);
    page.bytes = std::move(*bytes);
    return page;
}

}  // namespace murmo::shell
