/*
 * Converts blocks of float samples to 16-bit little-endian bytes. The output buffer is sized once,
 * at two bytes per sample, and each call overwrites it and returns a view of it, so a caller must
 * use or copy one payload before encoding the next.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "payload_encoder.h"

namespace quorvel::phone {
namespace {

class PcmPayloadEncoder final : public PayloadEncoder {
 public:
  PcmPayloadEncoder(std::size_t frame_samples, std::uint32_t rate)
      : frame_samples_(frame_samples), rate_(rate), bytes_(2 * frame_samples) {}

  Result<std::span<const std::uint8_t>> encode(std::span<const float> samples) override {
    for (std::size_t i = 0; i < frame_samples_; ++i) {
      // NaN has to be replaced first, because clamp would let it through and lround has no defined
      // result for it.
      const float s = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
      // Full scale gives 32767 and -32767, so the cast cannot overflow. For example, 0.5 gives
      // 16383.5, rounded to 16384 (0x4000) and stored as 00 40.
      const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
      const auto u = static_cast<std::uint16_t>(v);
      bytes_[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
      bytes_[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return std::span<const std::uint8_t>(bytes_);
  }

  std::size_t frame_samples() const override { return frame_samples_; }

  std::string describe() const override {
    return "PCM " + std::to_string(rate_) + " Hz " + std::to_string(frame_samples_) +
           " samples/frame";
  }

 private:
  std::size_t frame_samples_;
  std::uint32_t rate_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<PayloadEncoder> make_pcm_encoder(std::size_t frame_samples, std::uint32_t rate) {
  return std::make_unique<PcmPayloadEncoder>(frame_samples, rate);
}

}  // namespace quorvel::phone
