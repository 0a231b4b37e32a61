#pragma once
// Opening the default microphone: the stream runs from the pre-warming on,
// and every packet goes through the capture callback into the shared
// recorder. Only the microphone watchdog opens it.

#include <memory>
#include <span>

#include "audio/recorder.h"
#include "base/result.h"
#include "platform/audio.h"

namespace murmo {

inline constexpr const char* kNoMicrophoneError = "Nenhum microfone encontrado";
inline constexpr uint32_t kPreferredSampleRate = 16000;
inline constexpr uint16_t kMaxStreamChannels = 2;

// The running stream and the recorder it feeds. Dropping the stream stops
// the capture; the recorder lives on.
struct MicHandle {
    InputStreamHandle stream;
    std::shared_ptr<RecorderState> recorder;
};

// The stream's rate and channel count: the first float configuration, at
// 16 kHz when its range allows, else its lowest rate, and at most two
// channels; without any float configuration, the device's default as it is.
// A rate of 0 is refused.
Result<InputConfig> choose_stream_config(std::span<const SupportedInputConfig> supported,
                                         InputConfig default_config);

// Opens the default microphone and starts its stream. With a recorder it is
// reset for the new stream and reused; without one a new one is made.
Result<MicHandle> open_microphone(std::shared_ptr<RecorderState> recorder = nullptr);

}  // namespace murmo
