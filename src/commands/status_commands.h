#pragma once
// What the main page asks about the program's state.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "config/app_config.h"

namespace murmo::commands {

struct UsageReport {
    std::uint64_t words = 0;
    std::uint64_t limit = 0;
};

struct ConfigStatus {
    bool has_config = false;
    bool has_jwt = false;                     // an empty token counts as held
    std::optional<std::string> supabase_url;  // as configured
    std::optional<std::string> anon_key;
};

nlohmann::ordered_json to_json(const UsageReport& report);
nlohmann::ordered_json to_json(const ConfigStatus& status);

// The status for `config` (none: no configuration was loaded).
ConfigStatus config_status(AppConfig* config);

// {words, limit}: this week's stored count beside the weekly limit.
CommandResult get_usage(const shell::Invocation& call);
CommandResult get_config_status(const shell::Invocation& call);
// The program's version text.
CommandResult get_app_version(const shell::Invocation& call);
// The names of the capture devices; an empty list when they cannot be listed.
CommandResult get_audio_devices(const shell::Invocation& call);

}  // namespace murmo::commands
