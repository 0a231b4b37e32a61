#pragma once
// Waking the backend's transcription function before the recording is sent:
// one small request at every recording start and after every session
// hand-over, over the shared client, so that its connection is open and the
// function warm when the transcription follows. Nobody waits for it.

#include <string>

namespace murmo {

// Sends the warm-up without waiting; nothing at all without a configuration
// or without an access token. Costs its caller a few copies.
void spawn_warm_up();

// The request itself on the shared client: OPTIONS with the header "apikey"
// only (the access token is not sent). Logs the answer's status whatever it
// is, or the failure.
void warm_up_transcribe_function(std::string url, std::string anon_key);

}  // namespace murmo
