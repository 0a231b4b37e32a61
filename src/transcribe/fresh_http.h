#pragma once
// A request on a client of its own, made for it and dropped after it: its
// own connection, nothing shared with the dictation's client. It runs on the
// calling thread. A request the server stops answering is given up: the
// connection must stand within kFreshConnectTimeout, and an answer that
// trickles slower than one byte a second for kFreshStallTime is abandoned.

#include <chrono>

#include "transcribe/http.h"

namespace murmo {

inline constexpr std::chrono::seconds kFreshConnectTimeout{10};
inline constexpr std::chrono::seconds kFreshStallTime{30};

HttpOutcome send_on_fresh_client(const HttpRequest& request);

// How long a stalled answer is waited for: kFreshStallTime. The test build
// links its own definition, which a test can shorten.
std::chrono::seconds fresh_client_stall_time();

}  // namespace murmo
