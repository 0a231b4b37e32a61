#pragma once
// Sending a finished recording to the backend's transcription function and
// reading its answer.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace murmo {

// The answer of a successful transcription, and the payload of
// "transcription:done".
struct TranscriptionResult {
    std::string raw_text;
    std::string final_text;  // what is pasted
    uint64_t duration_ms = 0;
    bool whisper_only = false;
};

// Sends `wav` to `endpoint` and waits for the answer, on the caller's thread
// (never from inside a task of the shared runtime). The error is one text for
// the log and the pages; tokens never appear in it.
Result<TranscriptionResult> transcribe_blocking(const Endpoint& endpoint, std::vector<uint8_t> wav);

}  // namespace murmo
