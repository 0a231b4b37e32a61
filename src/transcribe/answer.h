#pragma once
// Reading the transcription function's answers: the success record, the
// error record, and the text of an error answer in whatever charset it came.

#include <optional>
#include <string>
#include <string_view>

#include "transcribe/transcribe.h"

namespace murmo {

// A body of a 2xx answer: an object with the four members (others ignored,
// none repeated) or an array of the four values in order; UTF-8 JSON with
// nothing but white space after it.
std::optional<TranscriptionResult> decode_transcription_result(std::string_view body);

// The "error" text of an error answer: an object whose "error" is a string
// (others ignored), or an array holding only that string.
std::optional<std::string> decode_edge_function_error(std::string_view text);

// `body` as UTF-8 text, decoded in the charset that `content_type` names
// (UTF-8 when none or an unknown one); a byte-order mark decides over it and
// is dropped. Bytes that cannot be decoded become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace murmo
