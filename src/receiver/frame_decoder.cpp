#include "receiver/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "receiver/drift_controller.h"
#include "receiver/opus_decoder.h"
#include "receiver/pcm_rate.h"
#include "receiver/receiver_stats.h"
#include "receiver/resampler.h"
#include "receiver/sample_peak.h"
#include "receiver/sequence_window.h"
#include "receiver/voice_cleanup.h"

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
constexpr auto kStatsInterval = std::chrono::seconds(1);
constexpr float kPcmScale = 1.0f / 32768.0f;

class Decoder final : public FrameDecoder {
 public:
  Decoder(EventSink events, std::shared_ptr<PlayoutBuffer> buffer,
          std::optional<OpusDecoderHandle> opus, Resampler resampler, bool converting,
          std::uint32_t input_rate, std::uint32_t output_rate, MonotonicClock clock,
          VoiceChoice voice, std::optional<VoiceCleanup> cleanup, bool pcm_rate_known)
      : events_(std::move(events)),
        clock_(std::move(clock)),
        level_clock_(clock_()),
        stats_clock_(level_clock_),
        opus_(std::move(opus)),
        resampler_(std::move(resampler)),
        converting_(converting),
        output_rate_(output_rate),
        input_rate_(input_rate),
        buffer_(std::move(buffer)),
        drift_(buffer_->target_samples(), output_rate, input_rate),
        voice_(voice),
        cleanup_(std::move(cleanup)),
        pcm_rate_known_(pcm_rate_known) {}

  void decode(std::span<const std::uint8_t> frame, std::span<float> scratch) override {
    if (frame.size() <= kFrameHeaderBytes) {
      ++stats_.dropped;
      return;
    }
    const std::uint32_t seq = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                              (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
    const auto now = clock_();
    const std::optional<std::uint32_t> step = window_.accept(seq, now);
    if (!step) {  // played already, or too old to play
      ++stats_.late;
      return;
    }
    if (window_.restarts() != restarts_seen_) {
      // A phone that started again: its positions count from its new first
      // frame, and its clock (another phone's, perhaps) is measured afresh.
      restarts_seen_ = window_.restarts();
      packet_samples_ = 0;
    }
    const std::span<const std::uint8_t> payload = frame.subspan(kFrameHeaderBytes);

    std::size_t samples = 0;
    if (opus_) {
      const int m = decode_opus(seq, *step, payload, scratch);
      if (m < 0) {
        ++stats_.dropped;
        return;
      }
      samples = static_cast<std::size_t>(m);
    } else {
      samples = decode_pcm(payload, scratch, now);
    }
    ++stats_.packets;
    // Steered only from whole packets: a reading right after a push carries
    // no sawtooth of the packet size.
    if (drift_.follow(*buffer_, sent_position(*step, samples), samples, now)) {
      steer(drift_.correction());
    }
    report_level(now);
    report_stats(now);
  }

  void dropped() override { ++stats_.dropped; }

 private:
  // Decodes the packet after concealing what its step skipped; its own
  // samples, or -1 for a payload libopus rejects.
  int decode_opus(std::uint32_t seq, std::uint32_t step, std::span<const std::uint8_t> payload,
                  std::span<float> scratch) {
    if (step >= 2 && step - 1 <= kMaxConcealedPackets) {
      for (std::uint32_t missing = 1; missing < step; ++missing) {
        // Concealed is played: should the original still come, it is late.
        window_.mark_played(seq - missing);
        const int n = opus_->conceal(conceal_samples_, scratch);
        if (n < 0) continue;
        ++stats_.concealed;
        push(scratch.first(static_cast<std::size_t>(n)));
      }
    }
    const int m = opus_->decode(payload, scratch);
    if (m < 0) return -1;
    // Each missing packet is concealed with as much audio as the last real
    // packet carried: asking for more would insert audio that never existed
    // and push the playout behind.
    if (const int duration = opus_->last_packet_duration(); duration > 0) {
      conceal_samples_ = static_cast<std::size_t>(duration);
    }
    push(scratch.first(static_cast<std::size_t>(m)));
    return m;
  }

  std::size_t decode_pcm(std::span<const std::uint8_t> payload, std::span<float> scratch,
                         std::chrono::steady_clock::time_point now) {
    const std::size_t m = std::min(scratch.size(), payload.size() / 2);
    for (std::size_t i = 0; i < m; ++i) {
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          payload[2 * i] | (static_cast<std::uint16_t>(payload[2 * i + 1]) << 8)));
      scratch[i] = static_cast<float>(value) * kPcmScale;
    }
    if (pcm_rate_known_) {
      push(scratch.first(m));
      return m;
    }
    if (const auto rate = pcm_rate_.add(m, now); rate && *rate != output_rate_) {
      // Made once per run, on this thread; until now the samples played at
      // the device rate, which is all one can do before the rate is known.
      if (auto converter = Resampler::create(*rate, output_rate_, kScratchSamples, true)) {
        resampler_ = std::move(converter).value();
        resampler_.set_correction(drift_.correction());
        converting_ = true;
        // The sender's clock is measured afresh, at its rate.
        input_rate_ = *rate;
        // The clean-up's frames and bands follow the rate too; what it held
        // (10 ms at most) goes with the old one.
        if (cleanup_) {
          if (auto cleanup = VoiceCleanup::create(voice_, *rate, kScratchSamples)) {
            cleanup_.emplace(std::move(cleanup).value());
          }
        }
        packet_samples_ = 0;
      }
    }
    push(scratch.first(m));
    return m;
  }

  // The sender's position at the end of this packet, in its samples: its
  // sequence number counts packets of the length this one has, lost ones
  // included. A new length (or rate: packet_samples_ reset) starts the
  // count, and the sender's clock measurement, afresh.
  double sent_position(std::uint32_t step, std::size_t samples) {
    if (samples != packet_samples_) {
      drift_.restart_sender(input_rate_);
      packet_samples_ = samples;
      sequence_ = 0;
    } else {
      sequence_ += step;
    }
    return static_cast<double>((sequence_ + 1) * samples);
  }

  // One block of decoded (or concealed) audio, cleaned when the run asks
  // for it, converted to the device's rate and by the drift correction.
  void push(std::span<const float> block) {
    if (!cleanup_) {
      convert(block);
      return;
    }
    cleanup_->push(block);
    for (auto piece = cleanup_->take(kScratchSamples); !piece.empty();
         piece = cleanup_->take(kScratchSamples)) {
      convert(piece);
    }
  }

  void convert(std::span<const float> block) {
    if (converting_) {
      push_block(resampler_.process(block));
    } else {
      push_block(block);
      last_block_ = block;
    }
  }

  // At equal rates the samples go unchanged until the first correction;
  // the converter then takes over where they stopped, filtering its first
  // outputs with the samples just played.
  void steer(double correction) {
    if (!converting_ && correction != 0.0) {
      resampler_.prime(last_block_);
      converting_ = true;
    }
    resampler_.set_correction(correction);
  }

  void push_block(std::span<const float> block) {
    peak_ = peak_magnitude(block, peak_);
    buffer_->push_samples(block);
  }

  void report_level(std::chrono::steady_clock::time_point now) {
    if (now - level_clock_ < kLevelInterval) return;
    events_.emit(EventSink::kLevel, json_float(peak_));  // a failed send changes nothing here
    peak_ = 0.0f;
    level_clock_ = now;
  }

  void report_stats(std::chrono::steady_clock::time_point now) {
    if (now - stats_clock_ < kStatsInterval) return;
    stats_clock_ = now;
    const PlayoutBuffer::Counts counts = buffer_->counts();
    stats_.underruns = counts.underruns;
    stats_.cutbacks = counts.cutbacks;
    stats_.device_gaps = counts.device_gaps;
    stats_.depth_ms = drift_.depth_ms();
    stats_.target_ms = static_cast<double>(buffer_->target_samples()) * 1000.0 / output_rate_;
    stats_.drift_ppm = drift_.drift_ppm();
    stats_.correction_ppm = drift_.correction() * 1e6;
    events_.emit(EventSink::kStats, stats_payload(stats_));
  }

  EventSink events_;
  SequenceWindow window_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point level_clock_;
  std::chrono::steady_clock::time_point stats_clock_;
  std::optional<OpusDecoderHandle> opus_;
  Resampler resampler_;
  bool converting_;
  // In the caller's scratch, or the clean-up's output; valid until the next
  // frame.
  std::span<const float> last_block_;
  PcmRateEstimate pcm_rate_;
  const std::uint32_t output_rate_;
  std::uint32_t input_rate_;
  std::shared_ptr<PlayoutBuffer> buffer_;
  std::uint64_t sequence_ = 0;  // packets since the count began
  std::size_t packet_samples_ = 0;
  std::uint64_t restarts_seen_ = 0;
  DriftController drift_;
  ReceiverStats stats_;
  float peak_ = 0.0f;
  std::size_t conceal_samples_ = kDefaultConcealSamples;
  const VoiceChoice voice_;
  std::optional<VoiceCleanup> cleanup_;  // absent with both switches off
  const bool pcm_rate_known_;
};

}  // namespace

Result<std::unique_ptr<FrameDecoder>> FrameDecoder::create(EventSink events,
                                                           std::shared_ptr<PlayoutBuffer> buffer,
                                                           bool pcm, std::uint32_t output_rate,
                                                           MonotonicClock clock, VoiceChoice voice,
                                                           std::uint32_t pcm_rate) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  std::optional<OpusDecoderHandle> opus;
  if (!pcm) {
    auto created = OpusDecoderHandle::create(static_cast<std::int32_t>(kOpusRate), 1);
    if (!created) return std::move(created).take_error();
    opus.emplace(std::move(created).value());
  }
  // Equal rates get a converter too, made here rather than mid-run: the
  // drift correction needs one. PCM of an unknown rate starts at the device
  // rate (its own is not measured yet).
  const std::uint32_t input_rate = !pcm ? kOpusRate : pcm_rate != 0 ? pcm_rate : output_rate;
  auto converter = Resampler::create(input_rate, output_rate, kScratchSamples, true);
  if (!converter) return std::move(converter).take_error();
  std::optional<VoiceCleanup> cleanup;
  if (voice.any()) {
    auto made = VoiceCleanup::create(voice, input_rate, kScratchSamples);
    if (!made) return std::move(made).take_error();
    cleanup.emplace(std::move(made).value());
  }
  return std::unique_ptr<FrameDecoder>(std::make_unique<Decoder>(
      std::move(events), std::move(buffer), std::move(opus), std::move(converter).value(),
      input_rate != output_rate, input_rate, output_rate, std::move(clock), voice,
      std::move(cleanup), pcm && pcm_rate != 0));
}

std::size_t max_pushed_block(bool pcm, std::uint32_t output_rate) {
  if (!pcm) return Resampler::output_bound(kOpusRate, output_rate, kScratchSamples);
  // Before the rate is known the stream is taken at the device rate.
  std::size_t largest = Resampler::output_bound(output_rate, output_rate, kScratchSamples);
  for (const std::uint32_t rate : PcmRateEstimate::kUsualRates) {
    largest = std::max(largest, Resampler::output_bound(rate, output_rate, kScratchSamples));
  }
  return largest;
}

}  // namespace quorvel
