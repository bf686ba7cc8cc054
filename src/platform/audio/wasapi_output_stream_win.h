// Windows only: one shared-mode, event-driven WASAPI render stream.
//
// The render thread (started by play(), named "quorvel-audio", in the
// "Pro Audio" scheduling class) waits for the endpoint's buffer event and
// hands the data callback exactly the frames the endpoint has room for,
// after telling the delay callback the frames still queued in the endpoint
// (its padding) and the stream's latency beyond them.
// An invalidated stream (the endpoint's format changed in Sound settings,
// spatial sound switched, a Bluetooth headset reconnected, or unplugged) is
// opened once more on its endpoint with the mix format it has now
// (wasapi_recovery_win.h); when that fails too, or the endpoint has gone,
// the thread ends after one error callback with the "no longer available"
// text. Any other failure ends it with the backend text. With
// `follow_default` the stream moves to each new default render endpoint
// (for the console role), and is opened again on the default of the
// moment; a new default that cannot be opened leaves it where it plays.
// The stream's format is the callback's: F32 as IEEE float, I16 and U16 as
// 16-bit PCM (U16 converted from I16 by offsetting, as no endpoint takes
// unsigned 16-bit); channels and rate as configured, converted by the
// audio engine where they differ from its mix format.
#pragma once

#include <mmdeviceapi.h>

#include <memory>

#include "common/result.h"
#include "platform/audio/audio_host.h"

namespace quorvel::wasapi {

Result<std::unique_ptr<OutputStream>> open_output_stream(IMMDevice* device,
                                                         const StreamConfig& config,
                                                         DataCallback data, ErrorCallback error,
                                                         DelayCallback delay);

}  // namespace quorvel::wasapi
