// Any signature text (and, from the same bytes, any public-key text) is
// verified or refused with one of the verification's error texts, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.h"

namespace {

// A real key of the test data's signer, so that well-formed inputs reach the
// signature check itself.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUJEODVBQjc3M0Y3RERDRApSV1RO"
    "M2ZkenQxcllHd0FrU0lxZmdSdys5d1ZsNEZDQTA3TDJKN0tMMEtuYjdidk9LaWFhQWllRQo=";

bool is_known_error(const std::string& text) {
    using namespace murmo::updater;
    return text == kInvalidMinisignEncoding || text == kSignatureNotText || text == kPublicKeyNotText ||
           text == kUnsupportedAlgorithm || text == kDifferentKey || text == kVerificationFailed ||
           text.starts_with("Invalid symbol ") || text.starts_with("Invalid last symbol ") ||
           text.starts_with("Invalid input length: ") || text == "Invalid padding";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmo::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::uint8_t content[] = {'M', 'u', 'r', 'm', 'o'};

    murmo::Result<void> verified = verify_minisign_texts(kPublicKey, text, content);
    if (!verified && !is_known_error(verified.error())) std::abort();
    murmo::Result<MinisignPublicKey> key = parse_minisign_public_key(text);
    if (!key && !is_known_error(key.error())) std::abort();
    return 0;
}
