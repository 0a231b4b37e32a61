/*
 * Turns the TOML text of the configuration into a MurmoConfigFile, or into one message that says
 * what was found, what was expected and where. load_config reads the file and hands its text to
 * parse_config_file, whose root table goes through config_from_root to the reader for the form the
 * section is written in. Values travel back up as Result, and the first failure ends the parse, so
 * one problem is reported at a time. Logging happens in load_config alone.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include <sstream>
#include <utility>

#include "base/utf8.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "config/toml_reader.h"
#include "logging/logging.h"

namespace murmo {
namespace {

constexpr std::string_view kSectionKey = "supabase";
constexpr std::string_view kProjectUrlKey = "project_url";
constexpr std::string_view kAnonKeyKey = "anon_key";
constexpr std::string_view kSectionTypeName = "struct SupabaseSection";
constexpr std::size_t kArrayFormLength = 2;
constexpr std::string_view kUrlExpectation = "a URL without control characters";
// The C0 and C1 control characters and DEL.
constexpr char32_t kLastC0Control = 0x1F;
// DEL is 0x7F, directly before the C1 range that starts at 0x80, so one range test covers both.
constexpr char32_t kFirstC1Control = 0x7F;
constexpr char32_t kLastC1Control = 0x9F;

// Works byte by byte: bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters stay
// whole in the message.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// How a value is named in an "invalid type" description.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted_text(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date:
            return fmt::format("date `{}`", streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("time `{}`", streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", streamed(node.as_date_time()->get()));
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::none:
            break;
    }
    return "unknown value";
}

Error error_at(std::string cause, const toml::source_region& where) {
    if (where.begin.line == 0) {
        return make_error(std::move(cause));
    }
    return make_error(fmt::format("{} at line {}, column {}", cause, where.begin.line, where.begin.column));
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source());
}

Result<std::string> text_of(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    return invalid_type(node, "a string");
}

// Decodes whole code points because a byte test would misfire: "É" is the bytes C3 89, and 0x89
// alone lies in the C1 range.
bool has_control_character(std::string_view text) {
    while (!text.empty()) {
        const DecodedCodePoint decoded = decode_code_point(text);
        if (decoded.value <= kLastC0Control ||
            (decoded.value >= kFirstC1Control && decoded.value <= kLastC1Control)) {
            return true;
        }
        text.remove_prefix(decoded.length);
    }
    return false;
}

// Request URLs are built from the project's URL: a control character in it
// (a TOML "\u0000" ends the text early for the HTTP client) would send the
// tokens to another address than the one written.
Result<std::string> checked_project_url(Result<std::string> url, const toml::node& node) {
    // A value that was not a string arrives here as an error and is passed on unchanged, so its
    // "invalid type" message survives.
    if (url && has_control_character(*url)) {
        return error_at(fmt::format("invalid value: {}, expected {}", describe(node), kUrlExpectation),
                        node.source());
    }
    return url;
}

// A missing key is reported at the section's position, since there is no value to point at; a
// value of the wrong type is reported at its own.
Result<std::string> required_text(const toml::table& section, std::string_view key) {
    const toml::node* node = section.get(key);
    if (node == nullptr) {
        return error_at(fmt::format("missing field `{}`", key), section.source());
    }
    return text_of(*node);
}

Result<SupabaseSection> section_from_table(const toml::table& table) {
    // The node is looked up here, rather than left to required_text, because checked_project_url
    // needs it for the position in its message. An absent key falls to required_text, which words
    // the "missing field" error.
    const toml::node* url_node = table.get(kProjectUrlKey);
    auto project_url = url_node != nullptr ? checked_project_url(text_of(*url_node), *url_node)
                                           : required_text(table, kProjectUrlKey);
    if (!project_url) {
        return make_error(project_url.error());
    }
    auto anon_key = required_text(table, kAnonKeyKey);
    if (!anon_key) {
        return make_error(anon_key.error());
    }
    return SupabaseSection{std::move(project_url).value(), std::move(anon_key).value()};
}

// The section may also be written positionally: [project_url, anon_key].
Result<SupabaseSection> section_from_array(const toml::array& array) {
    // Checked before the elements are indexed below. With `supabase = ["a"]` the message reads
    // "invalid length 1, expected struct SupabaseSection with 2 elements", plus the position.
    if (array.size() != kArrayFormLength) {
        return error_at(fmt::format("invalid length {}, expected {} with {} elements", array.size(),
                                    kSectionTypeName, kArrayFormLength),
                        array.source());
    }
    auto project_url = checked_project_url(text_of(array[0]), array[0]);
    if (!project_url) {
        return make_error(project_url.error());
    }
    auto anon_key = text_of(array[1]);
    if (!anon_key) {
        return make_error(anon_key.error());
    }
    return SupabaseSection{std::move(project_url).value(), std::move(anon_key).value()};
}

// Other top-level keys are not looked at, so extra sections do not make the document invalid.
Result<MurmoConfigFile> config_from_root(const toml::table& root) {
    const toml::node* section = root.get(kSectionKey);
    if (section == nullptr) {
        return error_at(fmt::format("missing field `{}`", kSectionKey), root.source());
    }
    // A section written as `[[supabase]]` is an array to the reader, so it goes to
    // section_from_array: one such entry fails there on its length.
    Result<SupabaseSection> parsed = [&]() -> Result<SupabaseSection> {
        if (const auto* table = section->as_table()) {
            return section_from_table(*table);
        }
        if (const auto* array = section->as_array()) {
            return section_from_array(*array);
        }
        return invalid_type(*section, kSectionTypeName);
    }();
    if (!parsed) {
        return make_error(parsed.error());
    }
    return MurmoConfigFile{std::move(parsed).value()};
}

// Anything that cannot be UTF-8 text (a UTF-16 file included) counts as an
// unreadable file, not as a malformed document.
bool is_config_text(std::string_view text) {
    // U+0000 is valid UTF-8, so the NUL search is needed beside it: ASCII letters saved as UTF-16
    // without a byte-order mark would pass the UTF-8 check alone.
    return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace

Result<MurmoConfigFile> parse_config_file(std::string_view text) {
    try {
        toml::parse_result parsed = toml::parse(text);
        if (!parsed) {
            const toml::parse_error& failure = parsed.error();
            return error_at(std::string(failure.description()), failure.source());
        }
        return config_from_root(parsed.table());
    } catch (const std::exception& e) {
        // Only allocation can throw here; the reader itself reports by value.
        return make_error(e.what());
    }
}

std::optional<MurmoConfigFile> load_config() {
    const std::filesystem::path path = config_toml_path();
    std::optional<std::string> text = read_small_file(path);
    // A missing file and one that is not text share this warning; a document that was read but
    // refused is logged below as an error with its reason.
    if (!text || !is_config_text(*text)) {
        LOG_WARN(logging::kConfig, "Config não encontrado em {}", path.string());
        return std::nullopt;
    }
    Result<MurmoConfigFile> config = parse_config_file(*text);
    if (!config) {
        LOG_ERROR(logging::kConfig, "Config inválido: {}", config.error());
        return std::nullopt;
    }
    return std::move(config).value();
}

}  // namespace murmo
