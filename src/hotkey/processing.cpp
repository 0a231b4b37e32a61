#include "hotkey/processing.h"

namespace murmo {

// Transcription and the paste are not part of the program yet: until they
// are, a finished recording ends here, without events or log lines.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the real body takes the recording over.
void process_recording(RecordingResult /*recording*/) {}

}  // namespace murmo
