// Verification against Debian's minisign as a real peer: keys and
// signatures made by `minisign` at test time.
#include "updater/minisign.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "unit/updater/minisign_peer.h"

namespace murmo::updater {
namespace {

using testing::MinisignPeer;
using testing::read_whole;
using testing::to_base64;
using testing::write_whole;

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Lines count from 0. In a signature file they are the untrusted comment, the signature, the
// trusted comment and the global signature; in a key file the comment and the key. `index` has to
// name an existing line, and the file has to end in a line end, since text after the last one is
// not kept.
std::string replace_line(const std::string& file, size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::string current;
    for (const char c : file) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    lines[index] = line;
    std::string joined;
    for (const std::string& each : lines) joined += each + "\n";
    return joined;
}

class MinisignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The content is the same in each run; the keys, and with them the signatures, are new
        // each time.
        std::mt19937 random(11);
        content_.resize(100'000);
        for (char& c : content_) c = static_cast<char>(random());
        write_whole(file(), content_);
        // Both calls write the same .minisig file, so the second replaces the first on disk. The
        // tests therefore work on the texts kept in these two members.
        hashed_ = peer_.sign(file());
        legacy_ = peer_.sign(file(), /*legacy=*/true);
    }

    // minisign puts this file name into the trusted comment, where GoodSignaturesVerifyInBothForms
    // looks for it.
    std::filesystem::path file() const { return peer_.folder() / "Murmo-0.1.17-installer.deb"; }

    // Takes the signature file as plain text and adds the Base64 layer itself, so a test can edit
    // single lines before the wrapping. Tests of the wrapping itself call verify_minisign_texts
    // directly.
    Result<void> verify(const std::string& signature_file, std::string_view content) const {
        return verify_minisign_texts(peer_.public_key_setting(), to_base64(signature_file),
                                     bytes_of(content));
    }

    MinisignPeer peer_;
    std::string content_;
    std::string hashed_;
    std::string legacy_;
};

TEST_F(MinisignTest, ThePeersPublicKeyIsTheSettingsForm) {
    Result<MinisignPublicKey> key = parse_minisign_public_key(peer_.public_key_setting());
    ASSERT_TRUE(key) << key.error();
    // The algorithm is two characters without a terminating zero, so the length has to be given.
    EXPECT_EQ(std::string(key->algorithm.data(), 2), "Ed");
    // The file's comment names the key id as minisign prints it: the
    // little-endian number in upper-case hex, without leading zeros (so the
    // file's length changes with the key).
    uint64_t id = 0;
    // Goes from the last byte to the first, because the last is the most significant. With the
    // bytes 34 12 and then six zeros, the id becomes 0x1234 and prints as "1234". Testing i before
    // lowering it lets the unsigned index stop at 0 without wrapping into the body.
    for (size_t i = key->key_id.size(); i-- > 0;) id = (id << 8) | key->key_id[i];
    const std::string file = read_whole(peer_.folder() / "key.pub");
    const std::string comment = file.substr(0, file.find('\n'));
    EXPECT_EQ(comment, fmt::format("untrusted comment: minisign public key {:X}", id));
}

TEST_F(MinisignTest, GoodSignaturesVerifyInBothForms) {
    ASSERT_NE(hashed_.find("\n"), std::string::npos);
    Result<MinisignSignature> hashed = parse_minisign_signature(to_base64(hashed_));
    ASSERT_TRUE(hashed) << hashed.error();
    // "ED" signs a hash of the content, "Ed" the content itself. The public key says "Ed" in both
    // cases, so the two algorithm fields need not be equal.
    EXPECT_EQ(std::string(hashed->algorithm.data(), 2), "ED");
    EXPECT_NE(hashed->trusted_comment.find("file:Murmo-0.1.17-installer.deb"), std::string::npos);
    Result<MinisignSignature> legacy = parse_minisign_signature(to_base64(legacy_));
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(std::string(legacy->algorithm.data(), 2), "Ed");

    for (const std::string* signature : {&hashed_, &legacy_}) {
        Result<void> verified = verify(*signature, content_);
        EXPECT_TRUE(verified) << verified.error();
    }
    // A signature file written with Windows line ends reads as minisign reads it.
    std::string crlf;
    // Both branches are made strings because the conditional needs one common type.
    for (const char c : hashed_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Result<void> verified = verify(crlf, content_);
    EXPECT_TRUE(verified) << verified.error();
    // Nor does the last line need its line end.
    verified = verify(hashed_.substr(0, hashed_.size() - 1), content_);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(MinisignTest, TamperingFails) {
    std::string flipped = content_;
    // One bit of the byte at offset 50,000; the length stays the same. The shortened content
    // further down covers the other way, a missing first byte.
    flipped[flipped.size() / 2] ^= 0x01;
    for (const std::string* signature : {&hashed_, &legacy_}) {
        Result<void> verified = verify(*signature, flipped);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), kVerificationFailed);
        EXPECT_FALSE(verify(*signature, content_.substr(1)));
    }
    // The untrusted comment is what its name says.
    Result<void> untrusted_edited = verify(replace_line(hashed_, 0, "untrusted comment: edited"), content_);
    EXPECT_TRUE(untrusted_edited) << untrusted_edited.error();
    // The trusted comment is bound by the global signature: minisign itself
    // refuses the edited file, and so do we.
    std::string edited = hashed_;
    // Points just behind the prefix, at the first character of the comment's text. The line end in
    // the search matters: without it the match would be inside "untrusted comment: " on the first
    // line.
    const size_t comment =
        edited.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
    // Content and first signature stay valid, so only the global signature can give the edit away.
    edited.insert(comment, "x");
    const std::filesystem::path edited_path = peer_.folder() / "edited.minisig";
    write_whole(edited_path, edited);
    EXPECT_FALSE(peer_.verifies(file(), edited_path));
    Result<void> verified = verify(edited, content_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kVerificationFailed);
}

TEST_F(MinisignTest, AnotherKeysSignatureNamesTheOtherKey) {
    MinisignPeer other;
    // The same file with another key. The key ids differ, and that is reported as a different key
    // instead of as a failed verification, which would look like a damaged download.
    const std::string signature = other.sign(file());
    Result<void> verified = verify(signature, content_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kDifferentKey);
}

TEST_F(MinisignTest, BrokenSignatureTexts) {
    struct Case {
        std::string description;
        std::string signature_text;  // as the manifest carries it
        std::string_view error;
    };
    const std::string lines_only = hashed_.substr(0, hashed_.find("trusted comment"));
    // Only the outer Base64 reports symbol and offset. Text that decodes to something other than
    // UTF-8 has its own error, and faults of layout share kInvalidMinisignEncoding, bad Base64
    // inside a line included. "RUQ=" holds 2 bytes where a signature line needs 74 (2 algorithm, 8
    // key id, 64 signature), and "AAAA" holds 3 of the 64 of a global signature. The empty text is
    // valid Base64 of nothing, so it fails on layout.
    const Case cases[] = {
        {"the signature file itself, not its Base64", hashed_, "Invalid symbol 32, offset 9."},
        {"Base64 of bytes that are not text", to_base64("\xff\xfe untrusted"), kSignatureNotText},
        {"missing the last two lines", to_base64(lines_only), kInvalidMinisignEncoding},
        {"no untrusted comment", to_base64(replace_line(hashed_, 0, "comment: x")), kInvalidMinisignEncoding},
        {"no trusted comment", to_base64(replace_line(hashed_, 2, "comment: x")), kInvalidMinisignEncoding},
        {"signature line too short", to_base64(replace_line(hashed_, 1, "RUQ=")), kInvalidMinisignEncoding},
        {"signature line not Base64", to_base64(replace_line(hashed_, 1, "not base64!")),
         kInvalidMinisignEncoding},
        {"global signature too short", to_base64(replace_line(hashed_, 3, "AAAA")), kInvalidMinisignEncoding},
        {"an empty text", "", kInvalidMinisignEncoding},
        {"a blank line first", to_base64("\n" + hashed_), kInvalidMinisignEncoding},
    };
    for (const Case& c : cases) {
        Result<void> verified =
            verify_minisign_texts(peer_.public_key_setting(), c.signature_text, bytes_of(content_));
        ASSERT_FALSE(verified) << c.description;
        EXPECT_EQ(verified.error(), c.error) << c.description;
    }
}

TEST_F(MinisignTest, OnlyTheTwoAlgorithmsAreKnown) {
    Result<MinisignSignature> signature = parse_minisign_signature(to_base64(hashed_));
    ASSERT_TRUE(signature);
    Result<MinisignPublicKey> key = parse_minisign_public_key(peer_.public_key_setting());
    ASSERT_TRUE(key);
    // Changed after parsing, so that verify_minisign itself has to refuse the pair.
    signature->algorithm = {'E', 'X'};
    Result<void> verified = verify_minisign(*key, *signature, bytes_of(content_));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kUnsupportedAlgorithm);
    // Puts the signature right again, so that the second refusal can only be due to the key's
    // algorithm.
    signature->algorithm = {'E', 'D'};
    key->algorithm = {'R', 'S'};
    verified = verify_minisign(*key, *signature, bytes_of(content_));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kUnsupportedAlgorithm);
}

TEST_F(MinisignTest, BrokenPublicKeys) {
    const std::string key_file = read_whole(peer_.folder() / "key.pub");
    // In turn: the file without its Base64 layer, bytes that are not UTF-8 (0xC3 needs a
    // continuation byte and 0x28 is none), the comment line alone, a key line of 2 bytes instead
    // of 42 (2 algorithm, 8 key id, 32 key), and a first line without the "untrusted comment: "
    // prefix.
    const std::pair<std::string, std::string_view> cases[] = {
        {key_file, "Invalid symbol 32, offset 9."},
        {to_base64("\xc3\x28"), kPublicKeyNotText},
        {to_base64(key_file.substr(0, key_file.find('\n') + 1)), kInvalidMinisignEncoding},
        {to_base64(replace_line(key_file, 1, "RWQ=")), kInvalidMinisignEncoding},
        {to_base64(replace_line(key_file, 0, "trusted comment: x")), kInvalidMinisignEncoding},
    };
    for (const auto& [setting, error] : cases) {
        // Signature and content are good, so the error can only come from the key setting.
        Result<void> verified = verify_minisign_texts(setting, to_base64(hashed_), bytes_of(content_));
        ASSERT_FALSE(verified) << setting;
        EXPECT_EQ(verified.error(), error) << setting;
    }
}

}  // namespace
}  // namespace murmo::updater
