#include "receiver/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "receiver/opus_decoder.h"
#include "receiver/resampler.h"

namespace quorvel {
namespace {

constexpr std::uint32_t kOpusRate = 48000;
constexpr std::size_t kFrameHeaderBytes = 8;
// Until a packet has been decoded its duration is unknown; 20 ms is what
// phones send by default.
constexpr std::size_t kDefaultConcealSamples = 960;
// Longer gaps are not filled: by then the playout has run dry anyway, and a
// late frame shows up as an enormous gap.
constexpr std::uint32_t kMaxConcealedPackets = 8;
constexpr auto kLevelInterval = std::chrono::milliseconds(50);
constexpr float kPcmScale = 1.0f / 32768.0f;

class Decoder final : public FrameDecoder {
 public:
  Decoder(EventSink events, std::shared_ptr<PlayoutBuffer> buffer,
          std::optional<OpusDecoderHandle> opus, std::optional<Resampler> resampler,
          MonotonicClock clock)
      : events_(std::move(events)),
        clock_(std::move(clock)),
        level_clock_(clock_()),
        opus_(std::move(opus)),
        resampler_(std::move(resampler)),
        buffer_(std::move(buffer)) {}

  void decode(std::span<const std::uint8_t> frame, std::span<float> scratch) override {
    if (frame.size() <= kFrameHeaderBytes) return;
    const std::uint32_t seq = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                              (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
    // Unsigned subtraction is the step modulo 2^32: 4294967295 -> 0 is 1, and
    // a late frame gives a huge step.
    const std::uint32_t step = last_seq_ ? seq - *last_seq_ : 1;
    last_seq_ = seq;
    const std::span<const std::uint8_t> payload = frame.subspan(kFrameHeaderBytes);

    if (opus_) {
      if (!decode_opus(step, payload, scratch)) return;
    } else {
      decode_pcm(payload, scratch);
    }
    report_level();
  }

 private:
  bool decode_opus(std::uint32_t step, std::span<const std::uint8_t> payload,
                   std::span<float> scratch) {
    if (step >= 2 && step - 1 <= kMaxConcealedPackets) {
      for (std::uint32_t missing = 1; missing < step; ++missing) {
        const int n = opus_->conceal(conceal_samples_, scratch);
        if (n < 0) continue;
        push(scratch.first(static_cast<std::size_t>(n)));
      }
    }
    const int m = opus_->decode(payload, scratch);
    if (m < 0) return false;
    // Each missing packet is concealed with as much audio as the last real
    // packet carried: asking for more would insert audio that never existed
    // and push the playout behind.
    if (const int duration = opus_->last_packet_duration(); duration > 0) {
      conceal_samples_ = static_cast<std::size_t>(duration);
    }
    push(scratch.first(static_cast<std::size_t>(m)));
    return true;
  }

  void decode_pcm(std::span<const std::uint8_t> payload, std::span<float> scratch) {
    const std::size_t m = std::min(scratch.size(), payload.size() / 2);
    for (std::size_t i = 0; i < m; ++i) {
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          payload[2 * i] | (static_cast<std::uint16_t>(payload[2 * i + 1]) << 8)));
      scratch[i] = static_cast<float>(value) * kPcmScale;
    }
    // PCM carries no rate of its own: it is played as it comes.
    push_block(scratch.first(m));
  }

  // One block of 48 kHz Opus audio, converted to the device's rate first.
  void push(std::span<const float> block) {
    if (resampler_) {
      push_block(resampler_->process(block));
    } else {
      push_block(block);
    }
  }

  void push_block(std::span<const float> block) {
    for (const float s : block) {
      const float magnitude = std::fabs(s);
      if (magnitude > peak_) peak_ = magnitude;  // false for NaN
    }
    buffer_->push_samples(block);
  }

  void report_level() {
    const auto now = clock_();
    if (now - level_clock_ < kLevelInterval) return;
    events_.emit(EventSink::kLevel, json_float(peak_));  // a failed send changes nothing here
    peak_ = 0.0f;
    level_clock_ = now;
  }

  EventSink events_;
  std::optional<std::uint32_t> last_seq_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point level_clock_;
  std::optional<OpusDecoderHandle> opus_;
  std::optional<Resampler> resampler_;
  std::shared_ptr<PlayoutBuffer> buffer_;
  float peak_ = 0.0f;
  std::size_t conceal_samples_ = kDefaultConcealSamples;
};

}  // namespace

Result<std::unique_ptr<FrameDecoder>> FrameDecoder::create(EventSink events,
                                                           std::shared_ptr<PlayoutBuffer> buffer,
                                                           bool pcm, std::uint32_t output_rate,
                                                           MonotonicClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  std::optional<OpusDecoderHandle> opus;
  std::optional<Resampler> resampler;
  if (!pcm) {
    auto created = OpusDecoderHandle::create(static_cast<std::int32_t>(kOpusRate), 1);
    if (!created) return std::move(created).take_error();
    opus.emplace(std::move(created).value());
    if (output_rate != kOpusRate) {
      auto converter = Resampler::create(kOpusRate, output_rate, kScratchSamples);
      if (!converter) return std::move(converter).take_error();
      resampler.emplace(std::move(converter).value());
    }
  }
  return std::unique_ptr<FrameDecoder>(
      std::make_unique<Decoder>(std::move(events), std::move(buffer), std::move(opus),
                                std::move(resampler), std::move(clock)));
}

}  // namespace quorvel
