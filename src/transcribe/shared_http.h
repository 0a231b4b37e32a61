#pragma once
// The process's one HTTP client for the requests around a dictation (the
// transcription, the token refresh, the warm-up). One worker thread drives
// every one of its transfers at once over one connection cache, so the
// connection a warm-up opens serves the transcription that follows, and a
// request that stalls holds up no other.
//
// Typical use, on a plain thread that may wait:
//     HttpOutcome outcome = send_request(shared_http(), request);
// and from anywhere, without waiting:
//     start_request(shared_http(), request, [](HttpOutcome outcome) { ... });

#include <chrono>
#include <functional>

#include "transcribe/http.h"

namespace murmo {

// Bounds each request as a whole: connecting, sending, waiting for the answer
// and reading its body.
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{30'000};
// A connection left idle longer than this is closed rather than reused.
inline constexpr std::chrono::seconds kHttpPoolIdleTimeout{90};

// The process-wide client. Opaque: users go through the functions below.
struct SharedHttp;

// Builds the client and its worker thread at the first call, whichever thread
// comes first (concurrent first callers wait for that one build); later calls
// only read. Failing to build either ends the process.
SharedHttp& shared_http();

// Hands `request` to the worker and waits for its outcome. Safe to call from
// several threads at once; calling it from the worker itself (inside a
// completion) would wait for ever, and ends the process instead.
HttpOutcome send_request(SharedHttp& http, HttpRequest request);

// Hands `request` to the worker and returns at once. `on_done` runs on the
// worker thread when the request has its outcome; it must not wait for
// anything (an exception leaving it is logged).
void start_request(SharedHttp& http, HttpRequest request, std::function<void(HttpOutcome)> on_done);

// The total time-out of each request: kHttpTotalTimeout. The test build
// links its own definition, which a test can shorten.
std::chrono::milliseconds shared_http_total_timeout();

}  // namespace murmo
