// How the server's sample formats read as the audio layer's SampleFormat.
#pragma once

#include <pulse/sample.h>

#include <optional>

#include "platform/audio/audio_host.h"

namespace quorvel::pulse {

// A sink's format as the format a stream on it is played in. Either byte
// order maps to the same value: a stream is always written in the native
// order and the server converts. None for a format this layer cannot name.
std::optional<SampleFormat> sample_format_of(pa_sample_format_t format);

}  // namespace quorvel::pulse
