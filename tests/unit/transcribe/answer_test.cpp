/*
 * Checks how a transcription server's answers become values and messages: the result, the error
 * text, the body's character set, the status line and the description of a failed request. Each
 * test feeds literal inputs to one function and compares what comes back, so there is no server,
 * no shared state and no order between tests. The decoders signal an unreadable body with an empty
 * optional, while body text always comes back as UTF-8 with replacement characters for broken
 * bytes. The exact wording of the texts is part of what is checked.
 */
#include "transcribe/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcribe/shared_http.h"

namespace murmo {
namespace {

struct ResultCase {
    std::string body;
    bool readable;
};

TEST(DecodeTranscriptionResult, ReadsTheObjectOrTheArrayAndRefusesEverythingElse) {
    const std::vector<ResultCase> cases = {
        {R"({"raw_text":"a","final_text":"A.","duration_ms":7,"whisper_only":true})", true},
        {R"({"whisper_only":false,"duration_ms":0,"final_text":"","raw_text":"","extra":{"x":[1,2]}})", true},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1,"whisper_only":true,"extra":1,"extra":2})",
         true},
        {R"(["a","A.",7,true])", true},
        {" \n\t{\"raw_text\":\"a\",\"final_text\":\"b\",\"duration_ms\":18446744073709551615,\"whisper_"
         "only\":true}\r\n ",
         true},
        {R"({"raw_text":"a","final_text":"b","duration_ms":-1,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1.5,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1.0,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1e3,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":18446744073709551616,"whisper_only":true})",
         false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":"1","whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1,"whisper_only":1})", false},
        {R"({"raw_text":null,"final_text":"b","duration_ms":1,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1})", false},
        {R"({"raw_text":"a","raw_text":"a","final_text":"b","duration_ms":1,"whisper_only":true})", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1,"whisper_only":true} x)", false},
        {R"({"raw_text":"a","final_text":"b","duration_ms":1,"whisper_only":true}{})", false},
        {R"({"error":"Token expirado"})", false},
        {R"(["a","A.",7])", false},
        {R"(["a","A.",7,true,1])", false},
        {R"(["a","A.",-7,true])", false},
        {"", false},
        {"null", false},
        {"\xEF\xBB\xBF{\"raw_text\":\"a\",\"final_text\":\"b\",\"duration_ms\":1,\"whisper_only\":true}",
         false},
        {"{\"raw_text\":\"\xC3\",\"final_text\":\"b\",\"duration_ms\":1,\"whisper_only\":true}", false},
        {R"({"raw_text":"\ud800","final_text":"b","duration_ms":1,"whisper_only":true})", false},
    };
    for (const ResultCase& c : cases) {
        EXPECT_EQ(decode_transcription_result(c.body).has_value(), c.readable) << c.body;
    }

    // The table only tells readable from unreadable; from here on the fields themselves are
    // compared, with accented text that has to come through unchanged.
    const std::optional<TranscriptionResult> object = decode_transcription_result(
        R"({"raw_text":"olá","final_text":"Olá.","duration_ms":42,"whisper_only":true})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->raw_text, "olá");
    EXPECT_EQ(object->final_text, "Olá.");
    EXPECT_EQ(object->duration_ms, 42U);
    EXPECT_TRUE(object->whisper_only);

    // The array form has no keys, so position decides: raw text, final text, duration, flag. The
    // values all differ, so a swap would show.
    const std::optional<TranscriptionResult> array = decode_transcription_result(R"(["r","f",9,false])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->raw_text, "r");
    EXPECT_EQ(array->final_text, "f");
    EXPECT_EQ(array->duration_ms, 9U);
    EXPECT_FALSE(array->whisper_only);
}

TEST(DecodeEdgeFunctionError, NeedsAStringError) {
    // A one-element array counts like an object with only the error key. An empty message is still
    // a message and differs from nullopt, which stands for no usable error. A number, null, a
    // repeated key or trailing text all give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"error":"Token expirado"})", "Token expirado"},
        {R"({"code":401,"error":"JWT inválido","extra":null})", "JWT inválido"},
        {R"(["Sem créditos"])", "Sem créditos"},
        {R"({"error":""})", ""},
        {R"({"error":401})", std::nullopt},
        {R"({"error":null})", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"({"error":"a","error":"b"})", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"error":"a"} trailing)", std::nullopt},
        {"<html><body>Internal error</body></html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decode_edge_function_error(text), expected) << text;
    }
}

// One body as raw bytes, the header it came with, and the UTF-8 text expected from the two.
struct CharsetCase {
    std::string content_type;
    std::string body;
    std::string text;
};

TEST(DecodeBodyText, FollowsTheCharsetAndTheByteOrderMark) {
    // A missing or unknown charset means UTF-8. latin1 and us-ascii are read as windows-1252, so
    // byte 80 becomes the euro sign, while 81, which has no character there, becomes U+0081. Plain
    // utf-16 is little-endian. D83D followed by DE00 joins into one emoji, but D83D followed by
    // 0041 gives U+FFFD and then A. Bodies with NUL bytes need an explicit length, or they would
    // end at the first NUL. Some literals are split because a hex escape would swallow a following
    // b.
    const std::vector<CharsetCase> cases = {
        {"", "plain", "plain"},
        {"application/json", "n\xC3\xA3o", "não"},
        {"text/plain; charset=utf-8", "n\xC3\xA3o", "não"},
        {"text/plain; charset=no-such-charset", "n\xC3\xA3o", "não"},
        {"text/plain; charset=ISO-8859-1", "n\xE3o", "não"},
        {"text/plain;charset=\"latin1\"", "n\xE3o", "não"},
        {"text/plain; Charset = us-ascii ; q=1", "\x80 \x9F \xFF", "€ Ÿ ÿ"},
        {"text/plain; charset=windows-1252", "\x81", "\xC2\x81"},
        {"text/plain; charset=utf-16le", std::string("n\0\xE3\0o\0", 6), "não"},
        {"text/plain; charset=utf-16", std::string("o\0", 2), "o"},
        {"text/plain; charset=utf-16be", std::string("\0n\0\xE3\0o", 6), "não"},
        {"text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00", 4), "😀"},
        {"text/plain; charset=utf-16le", std::string("\x3D\xD8\x41\0", 4),
         "\xEF\xBF\xBD"
         "A"},
        {"text/plain; charset=utf-16le", std::string("A\0B", 3), "A\xEF\xBF\xBD"},
        // A byte-order mark wins over the header and is dropped.
        {"text/plain; charset=iso-8859-1", "\xEF\xBB\xBFn\xC3\xA3o", "não"},
        {"text/plain; charset=utf-8", std::string("\xFF\xFEn\0\xE3\0", 6), "nã"},
        {"", std::string("\xFE\xFF\0o", 4), "o"},
        // Undecodable UTF-8: one U+FFFD per broken piece.
        {"",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"",
         "a\xE2\x82"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", "end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
    };
    for (const CharsetCase& c : cases) {
        EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
    }
}

TEST(StatusWithReason, UsesTheStandardPhraseOrSaysItIsUnknown) {
    // Phrases must match to the letter, such as "Content Too Large" for 413. 418 is treated as
    // unknown, just like the unassigned 299 and 599.
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {409, "409 Conflict"},
        {413, "413 Content Too Large"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {418, "418 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

TEST(DescribeHttpFailure, NamesTheUrlOnlyWhereTheClientDoes) {
    const std::string url = "https://example.test/functions/v1/transcribe";
    // The url part appears only when the failure carries a url. Send and Timeout read the same, so
    // code that must tell them apart has to look at the kind, not at this text.
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Builder, {}}), "builder error");
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Builder, url}), "builder error for url (" + url + ")");
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Send, url}),
              "error sending request for url (" + url + ")");
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Timeout, url}),
              "error sending request for url (" + url + ")");
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Redirect, url}),
              "error following redirect for url (" + url + ")");
    EXPECT_EQ(describe_http_failure({HttpFailureKind::Body, {}}), "request or response body error");
}

}  // namespace
}  // namespace murmo
