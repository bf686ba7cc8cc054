// The output stream that plays a run's PlayoutBuffer on the chosen device.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"
#include "receiver/playout_buffer.h"

namespace quorvel {

// Picks the data callback for the format (F32, I16 or U16; anything else is
// "unsupported output sample format: <name>"), hands it its own reference on
// the buffer and the channel count, and builds the stream with an error
// callback that writes "stream error: <text>" to standard error. The stream
// is silent until play().
Result<std::unique_ptr<OutputStream>> open_output_stream(AudioHost& host, const AudioDevice& device,
                                                         const OutputConfig& config,
                                                         std::shared_ptr<PlayoutBuffer> buffer);

}  // namespace quorvel
