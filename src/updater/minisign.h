#pragma once
// Checking a downloaded release against its minisign signature, as the
// minisign format is published: an Ed25519 signature of the file (algorithm
// "Ed") or of its BLAKE2b-512 hash ("ED"), made by the key whose id the
// signature names, and a global signature over that signature and the
// trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo::updater {

inline constexpr std::string_view kInvalidMinisignEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kSignatureNotText =
    "The signature could not be read as text: it must be the Base64 encoding of the whole minisign "
    "signature file";
inline constexpr std::string_view kPublicKeyNotText =
    "The signature's public key could not be read as text: it must be the Base64 encoding of the whole "
    "minisign public-key file";

inline constexpr size_t kMinisignKeyIdBytes = 8;
inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

using KeyId = std::array<uint8_t, kMinisignKeyIdBytes>;

struct MinisignPublicKey {
    std::array<char, 2> algorithm{};
    KeyId key_id{};
    std::array<uint8_t, kEd25519PublicKeyBytes> key{};
};

struct MinisignSignature {
    std::array<char, 2> algorithm{};  // "Ed": over the file; "ED": over its BLAKE2b-512 hash
    KeyId key_id{};
    std::array<uint8_t, kEd25519SignatureBytes> signature{};
    std::string trusted_comment;  // the third line after "trusted comment: "
    std::array<uint8_t, kEd25519SignatureBytes> global_signature{};
};

// The public-key setting: the Base64 of a minisign public-key file (an
// untrusted-comment line, then the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// A manifest's signature text: the Base64 of the whole minisign signature
// file. Lines may end in "\r\n", as minisign itself reads them.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

// Key id, then the signature over `data`, then the global signature.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const uint8_t> data);

// Everything above in order: the key, the signature, the check.
Result<void> verify_minisign_texts(std::string_view public_key_text, std::string_view signature_text,
                                   std::span<const uint8_t> data);

}  // namespace murmo::updater
