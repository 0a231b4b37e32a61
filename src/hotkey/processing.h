#pragma once
// A finished recording on its way to transcription and the paste.

#include "hotkey/recording_end.h"

namespace murmo {

// Runs on a thread of its own for each recording.
void process_recording(RecordingResult recording);

}  // namespace murmo
