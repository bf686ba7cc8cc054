// Listing the output devices, choosing the one for a run and reading the
// configuration its stream is opened with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/audio/audio_host.h"
#include "platform/os/unicode_text.h"

namespace quorvel {

// The names of the output devices in the service's order. A device whose
// name cannot be read is left out; a failed enumeration gives an empty list.
std::vector<std::string> list_output_devices(AudioHost& host);

// Absent or empty `wanted`: the default device; without one, the text of a
// failed enumeration (no server) or else "no default output device". Otherwise the first device (in
// order) whose name contains `wanted` after both are lower-cased by the full Unicode rules; else
// "no output device matching '<wanted as given>'". A failed enumeration gives its text.
Result<AudioDevice> find_output_device(AudioHost& host, const std::optional<std::string>& wanted);

struct OutputConfig {
  StreamConfig stream;
  SampleFormat format;
};

// The device's default configuration, or the backend's text.
Result<OutputConfig> output_stream_config(AudioHost& host, const AudioDevice& device);

}  // namespace quorvel
