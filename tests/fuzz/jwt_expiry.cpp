// Any bytes given as a token give an expiry or none, never a crash or an
// exception; a token the reader accepts is read the same once padded.
#include "refresh/jwt_expiry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view jwt(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> expiry = murmo::jwt_expiry(jwt);
    (void)murmo::refresh_is_due(std::string(jwt), expiry.value_or(0));
    const std::size_t first_dot = jwt.find('.');
    if (!expiry || first_dot == std::string_view::npos) {
        return 0;
    }
    // Pad characters end the payload: appending them changes nothing.
    const std::size_t payload_end = jwt.find('.', first_dot + 1);
    std::string padded(jwt);
    padded.insert(payload_end == std::string_view::npos ? padded.size() : payload_end, "==");
    if (murmo::jwt_expiry(padded) != expiry) {
        std::abort();
    }
    return 0;
}
