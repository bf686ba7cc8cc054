// Turning the phone's frames into samples in the run's PlayoutBuffer:
// sequence tracking, Opus decoding with loss concealment, rate conversion to
// the device and level metering.
//
// Frame: 4-byte big-endian sequence number, 4 bytes the host never reads,
// then the payload (one Opus packet, or signed 16-bit little-endian mono PCM).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/event_sink.h"
#include "common/result.h"
#include "receiver/playout_buffer.h"
#include "receiver/voice_cleanup.h"

namespace quorvel {

// 120 ms at 48 kHz: the longest Opus packet.
inline constexpr std::size_t kScratchSamples = 5760;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class FrameDecoder {
 public:
  // In Opus mode creates the 48 kHz mono libopus decoder (failure:
  // "opus_decoder_create: <libopus text>"); in both modes a variable
  // converter to the device rate (failure: "speex_resampler_init: <text>",
  // for a rate of 0). PCM frames carry no rate, so they play at the device
  // rate until the sender's rate has been measured (PcmRateEstimate), and
  // are converted from it after.
  // The clock times the level events, the sequence window and the rate
  // measurement. With either switch of `voice` on, every decoded and
  // concealed block passes a VoiceCleanup before the rate conversion
  // (failure: its creation text); with both off the samples go on exactly
  // as decoded. A PCM sender whose rate is fixed by its protocol (the
  // browser phone's page: 48 kHz) gives it as `pcm_rate`: its frames are
  // converted from it from the first on, with no measurement.
  static Result<std::unique_ptr<FrameDecoder>> create(
      EventSink events, std::shared_ptr<PlayoutBuffer> buffer, bool pcm, std::uint32_t output_rate,
      MonotonicClock clock = nullptr, VoiceChoice voice = {}, std::uint32_t pcm_rate = 0);
  virtual ~FrameDecoder() = default;

  // Decodes one frame and pushes its samples (see decode_frame).
  virtual void decode(std::span<const std::uint8_t> frame, std::span<float> scratch) = 0;

  // Counts a packet that never reached decode() (it did not open).
  virtual void dropped() = 0;
};

// The most samples one push of a decoder for this mode and device rate can
// bring (a decoded block after rate conversion): what the PlayoutBuffer
// reserves beyond its limit.
std::size_t max_pushed_block(bool pcm, std::uint32_t output_rate);

// Frames under 9 bytes are ignored. The frame's number then passes the run's
// SequenceWindow: duplicates, replays and frames older than the window are
// dropped before any decoding, and a late frame does not move the step. In
// Opus mode steps of 2..9 conceal the missing packets (one packet's duration
// each, and their numbers count as played), a payload libopus rejects is
// dropped. Samples are
// pushed one block per lock. "receiver-level" carries the peak since the last
// one, at most once per 50 ms, and only from a frame that was decoded.
//
// Every conversion goes through a variable-ratio converter steered by a
// DriftController that follows the buffer after each decoded frame, so the
// queue holds its target whatever the phone's clock does.
// "receiver-stats" (stats_payload) follows a decoded frame at most once a
// second: what was counted since the decoder was made.
inline void decode_frame(FrameDecoder& decoder, std::span<const std::uint8_t> frame,
                         std::span<float> scratch) {
  decoder.decode(frame, scratch);
}

}  // namespace quorvel
