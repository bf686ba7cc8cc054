// The output stream that plays a run's PlayoutBuffer on the chosen device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"
#include "receiver/playout_buffer.h"

namespace quorvel {

// Picks the data callback for the format, hands it its own reference on the
// buffer and the channel count, and builds the stream with an error callback
// that writes "stream error: <text>" to standard error and then hands the
// text to `on_failure` (when set; it runs on the backend's thread). What the
// device says it holds ahead goes to the buffer (device_ahead), timed on the
// monotonic clock. The stream is silent until play().
//
// F32, I16 and U16 devices are fed in their own format. Signed 24- and 32-bit
// devices (most USB and studio interfaces) are fed 32-bit float, which the
// sound server converts exactly enough for a 16-bit source. Anything else is
// "unsupported output sample format: <name>".
Result<std::unique_ptr<OutputStream>> open_output_stream(
    AudioHost& host, const AudioDevice& device, const OutputConfig& config,
    std::shared_ptr<PlayoutBuffer> buffer,
    std::function<void(const std::string& text)> on_failure = nullptr);

}  // namespace quorvel
