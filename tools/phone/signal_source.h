// Where the simulated microphone's samples come from: a generated tone,
// clicks for measuring latency or a WAV file, as mono floats (1.0 = full
// scale) at the codec's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "wav_file.h"

namespace quorvel::phone {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Fills `out` from its start and returns the count written; fewer than
  // out.size() means the signal has ended (later calls return 0).
  virtual std::size_t read(std::span<float> out) = 0;
  // For the start line, e.g. "440 Hz tone at 0.5".
  virtual std::string describe() const = 0;
};

// level * sin(2 pi hz t), with a continuous phase across reads. `length` in
// samples; absent: endless.
std::unique_ptr<SignalSource> make_tone_source(double hz, double level, std::uint32_t rate,
                                               std::optional<std::uint64_t> length);

// Silence with a 2 ms click (a burst of a 2 kHz cosine at `level`) starting
// at sample `first` and every `every` samples after it. `length` as above.
std::unique_ptr<SignalSource> make_click_source(std::uint32_t rate, std::uint64_t first,
                                                std::uint64_t every, double level,
                                                std::optional<std::uint64_t> length);

// The first channel of `file`, resampled to `rate` when the file has
// another rate, cut to `length` samples when given (at `rate`).
Result<std::unique_ptr<SignalSource>> make_wav_source(WavFile file, std::uint32_t rate,
                                                      std::optional<std::uint64_t> length);

}  // namespace quorvel::phone
