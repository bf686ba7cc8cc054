// Real Opus packets and phone frames for tests and benchmarks: a libopus
// encoder at 48 kHz mono fed with a continuous tone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;

namespace quorvel::testing {

class ToneEncoder {
 public:
  // Packets of `frame_samples` samples at 48 kHz (120, 240, 480, 960, 1920 or
  // 2880) of a sine tone of `frequency` Hz and peak `amplitude`.
  ToneEncoder(int frame_samples, double frequency, float amplitude, int bitrate = 32000);
  ~ToneEncoder();

  // The next packet; the tone continues from where the previous one ended.
  std::vector<std::uint8_t> next();

  int frame_samples() const { return frame_samples_; }

 private:
  struct Free {
    void operator()(OpusEncoder* encoder) const;
  };
  std::unique_ptr<OpusEncoder, Free> encoder_;
  int frame_samples_;
  double frequency_;
  float amplitude_;
  std::uint64_t position_ = 0;
  std::vector<float> pcm_;
};

// A frame as the phone sends it: big-endian `seq`, four unread bytes, payload.
std::vector<std::uint8_t> make_frame(std::uint32_t seq, std::span<const std::uint8_t> payload);

// A PCM payload: each value as signed 16-bit little-endian.
std::vector<std::uint8_t> pcm_payload(std::span<const std::int16_t> samples);

}  // namespace quorvel::testing
