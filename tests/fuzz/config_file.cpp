// Any bytes given to the configuration reader give a document or an error
// text, never a crash or an exception.
#include "config/config_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    murmo::Result<murmo::MurmoConfigFile> parsed = murmo::parse_config_file(text);
    if (parsed.ok()) {
        // Touch the texts so a dangling view would show under the sanitizers.
        volatile std::size_t length = parsed->supabase.project_url.size() + parsed->supabase.anon_key.size();
        (void)length;
    } else {
        volatile std::size_t length = parsed.error().size();
        (void)length;
    }
    return 0;
}
