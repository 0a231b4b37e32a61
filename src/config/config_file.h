#pragma once
// "config.toml": the backend project the user points Murmo at. Read once at
// start; Murmo never writes it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo {

struct SupabaseSection {
    std::string project_url;
    std::string anon_key;
};

struct MurmoConfigFile {
    SupabaseSection supabase;
};

// The document, or the reader's description of why it is not acceptable
// (with line and column where the reader knows them).
Result<MurmoConfigFile> parse_config_file(std::string_view text);

// Reads config_toml_path() and logs its own failure lines; none when the file
// is missing, unreadable, not UTF-8 or not acceptable.
std::optional<MurmoConfigFile> load_config();

}  // namespace murmo
