// Windows only: the format a render stream asks the engine for.
#pragma once

#include <windows.h>

#include <mmreg.h>

#include "platform/audio/audio_host.h"

namespace quorvel::wasapi {

// The stream's own channels and rate (the engine converts them to its mix
// format where they differ) as 32-bit float or 16-bit PCM. Its channel mask:
// front centre for mono, front left and right for stereo; with more
// channels the mix format's own mask when `mix` has as many channels and
// names one, so each channel lands on the speaker the engine mixes it to;
// otherwise 0, which leaves the assignment to the engine.
WAVEFORMATEXTENSIBLE stream_format(const StreamConfig& config, bool is_float,
                                   const WAVEFORMATEX* mix);

}  // namespace quorvel::wasapi
