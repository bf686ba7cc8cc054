// Turns one frame's worth of samples into the payload the phone sends:
// one Opus packet (libopus, 48 kHz mono), or signed 16-bit little-endian PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace quorvel::phone {

class PayloadEncoder {
 public:
  virtual ~PayloadEncoder() = default;
  // `samples` holds exactly frame_samples() samples. The returned bytes stay
  // valid until the next call.
  virtual Result<std::span<const std::uint8_t>> encode(std::span<const float> samples) = 0;
  virtual std::size_t frame_samples() const = 0;
  // For the start line, e.g. "Opus 20 ms 64 kb/s".
  virtual std::string describe() const = 0;
};

// An Opus encoder for 48 kHz mono in the audio application mode, producing
// packets of at most `max_packet` bytes.
Result<std::unique_ptr<PayloadEncoder>> make_opus_encoder(std::size_t frame_samples,
                                                          std::uint32_t bitrate,
                                                          std::size_t max_packet);

// PCM: each sample clamped to [-1, 1], scaled by 32767 and rounded.
std::unique_ptr<PayloadEncoder> make_pcm_encoder(std::size_t frame_samples, std::uint32_t rate);

}  // namespace quorvel::phone
