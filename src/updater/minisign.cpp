/*
 * Decodes minisign public keys and signatures from their Base64 texts and checks data against them
 * with libsodium. Both parsers take the same path: outer Base64 to text, text to a fixed number of
 * lines, then the Base64 lines to bytes of an exact size that are cut into fields. verify_minisign
 * works on the parsed structures alone, and verify_minisign_texts joins the steps and returns the
 * first error.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "updater/base64.h"

namespace murmo::updater {
namespace {

constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::array<char, 2> kLegacyAlgorithm = {'E', 'd'};
constexpr std::array<char, 2> kHashedAlgorithm = {'E', 'D'};
constexpr size_t kAlgorithmBytes = 2;
// 2 + 8 + 32 = 42 bytes: algorithm, key id, key.
constexpr size_t kPublicKeyLineBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kEd25519PublicKeyBytes;
// 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
constexpr size_t kSignatureLineBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kEd25519SignatureBytes;
constexpr size_t kBlake2b512Bytes = 64;
constexpr size_t kPublicKeyLines = 2;
constexpr size_t kSignatureLines = 4;

// sodium_init gives 0 on first use, 1 when the library is already set up and a negative number on
// failure. The static makes it run once, even with several threads. Without the library nothing
// can be verified, so the process ends.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

Error invalid_encoding() {
    return Error{std::string(kInvalidMinisignEncoding)};
}

// The file's first `count` lines, each without its "\n" and one "\r" before
// it; anything after them is not read, as minisign does not read it.
std::optional<std::vector<std::string_view>> first_lines(std::string_view text, size_t count) {
    // The views point into `text`, so the caller has to keep that string alive while it uses them.
    std::vector<std::string_view> lines;
    while (lines.size() < count) {
        // Too few lines is a failure, and a final "\n" does not start another line: "a\n" has one
        // line, "a\nb" has two. An empty line in the middle counts as a line.
        if (text.empty()) return std::nullopt;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// One Base64 line of the file, which must decode to exactly `size` bytes.
std::optional<std::vector<uint8_t>> decode_line(std::string_view line, size_t size) {
    Result<std::vector<uint8_t>> bytes = decode_base64(line);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::move(*bytes);
}

// The outer Base64 of a setting or manifest text, which must give UTF-8 text.
Result<std::string> decode_file_text(std::string_view base64_text, std::string_view not_text) {
    // Three failures stay apart: bad outer Base64 passes on the decoder's error, bytes that are
    // not UTF-8 give `not_text`, and the callers report a wrong layout as invalid encoding.
    Result<std::vector<uint8_t>> bytes = decode_base64(base64_text);
    if (!bytes) return Error{bytes.error()};
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) return Error{std::string(not_text)};
    return text;
}

// `from` has to have N readable bytes; the exact size decode_line demands guarantees that for the
// callers. There are two overloads because the algorithm is kept as char and the other fields as
// bytes.
template <size_t N>
void copy_into(std::array<char, N>& target, const uint8_t* from) {
    std::memcpy(target.data(), from, N);
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& target, const uint8_t* from) {
    std::memcpy(target.data(), from, N);
}

bool is_supported(const std::array<char, 2>& algorithm) {
    return algorithm == kLegacyAlgorithm || algorithm == kHashedAlgorithm;
}

bool ed25519_verifies(std::span<const uint8_t, kEd25519SignatureBytes> signature,
                      std::span<const uint8_t> message, const MinisignPublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

}  // namespace

// The algorithm is copied without a check here; verify_minisign is where an unsupported one is
// refused.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
    Result<std::string> text = decode_file_text(base64_text, kPublicKeyNotText);
    if (!text) return Error{text.error()};
    const auto lines = first_lines(*text, kPublicKeyLines);
    if (!lines || !(*lines)[0].starts_with(kUntrustedCommentPrefix)) return invalid_encoding();
    const auto bytes = decode_line((*lines)[1], kPublicKeyLineBytes);
    if (!bytes) return invalid_encoding();
    MinisignPublicKey key;
    // The fields start at bytes 0, 2 and 10 of the 42.
    copy_into(key.algorithm, bytes->data());
    copy_into(key.key_id, bytes->data() + kAlgorithmBytes);
    copy_into(key.key, bytes->data() + kAlgorithmBytes + kMinisignKeyIdBytes);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
    Result<std::string> text = decode_file_text(base64_text, kSignatureNotText);
    if (!text) return Error{text.error()};
    const auto lines = first_lines(*text, kSignatureLines);
    if (!lines || !(*lines)[0].starts_with(kUntrustedCommentPrefix) ||
        !(*lines)[2].starts_with(kTrustedCommentPrefix)) {
        return invalid_encoding();
    }
    const auto signature_line = decode_line((*lines)[1], kSignatureLineBytes);
    const auto global_line = decode_line((*lines)[3], kEd25519SignatureBytes);
    if (!signature_line || !global_line) return invalid_encoding();
    MinisignSignature signature;
    copy_into(signature.algorithm, signature_line->data());
    copy_into(signature.key_id, signature_line->data() + kAlgorithmBytes);
    copy_into(signature.signature, signature_line->data() + kAlgorithmBytes + kMinisignKeyIdBytes);
    // This copies the comment out of `text`, which ends with this function. Prefix and line end
    // are left off because the global signature covers just the comment itself.
    signature.trusted_comment = (*lines)[2].substr(kTrustedCommentPrefix.size());
    copy_into(signature.global_signature, global_line->data());
    return signature;
}

// Success means that both signatures match. The untrusted comment is covered by neither and is not
// kept by the parsers.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const uint8_t> data) {
    ensure_sodium();
    if (!is_supported(key.algorithm) || !is_supported(signature.algorithm)) {
        return Error{std::string(kUnsupportedAlgorithm)};
    }
    // Tested before any signature, so that a release signed with another key gets its own message
    // instead of a general failure.
    if (key.key_id != signature.key_id) return Error{std::string(kDifferentKey)};

    // Declared outside the branch because `signed_message` may point to it until the check below.
    std::array<uint8_t, kBlake2b512Bytes> hash{};
    std::span<const uint8_t> signed_message = data;
    // The signature's algorithm, not the key's, decides what was signed: the 64-byte hash or the
    // data itself.
    if (signature.algorithm == kHashedAlgorithm) {
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        signed_message = hash;
    }
    if (!ed25519_verifies(signature.signature, signed_message, key)) {
        return Error{std::string(kVerificationFailed)};
    }

    // The global signature binds the trusted comment to this signature.
    std::vector<uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    // The order has to be the signer's: 64 signature bytes, then the comment. A 10-byte comment
    // gives a message of 74 bytes.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!ed25519_verifies(signature.global_signature, global_message, key)) {
        return Error{std::string(kVerificationFailed)};
    }
    return {};
}

Result<void> verify_minisign_texts(std::string_view public_key_text, std::string_view signature_text,
                                   std::span<const uint8_t> data) {
    Result<MinisignPublicKey> key = parse_minisign_public_key(public_key_text);
    if (!key) return Error{key.error()};
    Result<MinisignSignature> signature = parse_minisign_signature(signature_text);
    if (!signature) return Error{signature.error()};
    return verify_minisign(*key, *signature, data);
}

}  // namespace murmo::updater
