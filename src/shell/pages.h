#pragma once
// The page files compiled into the program and how a page request is
// answered from them. Pure functions: no display, no shell needed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace murmo::shell {

struct ServedPage {
    std::string key;             // the table entry that answered, e.g. "/index.html"
    std::vector<uint8_t> bytes;  // decompressed afresh for every request
    std::string content_type;
};

// Answers a request path ("/", "/overlay", "/assets/x.js") with the entry it
// names or, failing that, with ".html" appended, with "/index.html" appended,
// and finally with "/index.html" itself. Nothing only when even the last
// fallback is missing or an entry does not decompress.
std::optional<ServedPage> serve_page(std::span<const PageFile> files, std::string_view request_path);

std::optional<std::vector<uint8_t>> decompress_page(std::span<const uint8_t> compressed);

// Taken from the bytes' signature where one is known (never for ".svg"),
// else from the key's extension.
std::string content_type_of(std::string_view key, std::span<const uint8_t> bytes);

// The table the build generated from dist/ (in the test variant, with the
// test pages too).
std::span<const PageFile> embedded_page_files();
// True only in the test build, whose table also carries the test pages.
bool embedded_test_variant();

}  // namespace murmo::shell
