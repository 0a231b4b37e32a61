/*
 * Answers the page's questions without changing any state: each command gathers its values, turns
 * them into JSON and returns. The session token is the one value read here under a lock, and only
 * its presence is reported.
 */
#include "commands/status_commands.h"

#include <mutex>

#include "base/version.h"
#include "hotkey/usage.h"
#include "platform/audio.h"

namespace murmo::commands {

nlohmann::ordered_json to_json(const UsageReport& report) {
    return {{"words", report.words}, {"limit", report.limit}};
}

nlohmann::ordered_json to_json(const ConfigStatus& status) {
    nlohmann::ordered_json json;
    json["has_config"] = status.has_config;
    json["has_jwt"] = status.has_jwt;
    // An absent value becomes JSON null, so the key is present either way.
    json["supabase_url"] = status.supabase_url ? nlohmann::ordered_json(*status.supabase_url) : nullptr;
    json["anon_key"] = status.anon_key ? nlohmann::ordered_json(*status.anon_key) : nullptr;
    return json;
}

ConfigStatus config_status(AppConfig* config) {
    if (config == nullptr) {
        return {};
    }
    // The same mutex guards every replacement of the token in app_config.cpp.
    std::lock_guard lock(config->user_jwt_mutex);
    return ConfigStatus{true, config->user_jwt.has_value(), config->supabase_url, config->anon_key};
}

CommandResult get_usage(const shell::Invocation& /*call*/) {
    return to_json(UsageReport{words_this_week(), kWeeklyWordLimit});
}

CommandResult get_config_status(const shell::Invocation& /*call*/) {
    // The temporary shared pointer lives to the end of this statement, so the raw pointer stays
    // valid throughout config_status.
    return to_json(config_status(shell::try_state<AppConfig>().get()));
}

CommandResult get_app_version(const shell::Invocation& /*call*/) {
    return nlohmann::ordered_json(std::string(kAppVersion));
}

CommandResult get_audio_devices(const shell::Invocation& /*call*/) {
    // Starts as an array because a default JSON value is null, which is what a machine without
    // devices would otherwise get.
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    if (Result<std::vector<std::string>> listed = input_device_names()) {
        for (std::string& name : *listed) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace murmo::commands
