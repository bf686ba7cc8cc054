// The optional clean-up of the decoded voice: noise suppression and
// automatic gain through libspeexdsp's preprocessor, on the mono samples
// between decoding and the rate conversion to the device.
//
// The preprocessor works on frames of one fixed length, 10 ms at the
// stream's rate (480 samples at 48 kHz); blocks of any length go in and
// whole frames come out, so a block that ends inside a frame leaves its
// tail here until the next one completes it. Packets of 10, 20, 40 or 60 ms
// leave nothing behind; 2.5 and 5 ms packets wait up to 7.5 ms. On top of
// that the preprocessor's overlap-add gives out each frame one frame later:
// the stage delays the voice by 10 ms, which no framing avoids.
//
// One per run, made and used on the worker thread only. Everything it needs
// is allocated at creation; push() and take() allocate nothing. The samples cross
// the library as signed 16-bit (its only format), so values beyond full
// scale are limited there; with both switches off the stage is not made at
// all and the samples stay exactly as decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

struct SpeexPreprocessState_;

namespace quorvel {

struct VoiceChoice {
  bool denoise = false;  // lower stationary noise (fans, traffic, hiss)
  bool agc = false;      // bring the speech to one level
  bool any() const { return denoise || agc; }
};

class VoiceCleanup {
 public:
  // A stage for samples at `rate` Hz whose blocks are at most `max_block`
  // samples long. Fails with "speex_preprocess_state_init failed" when the
  // library makes no state (for a rate under 100 Hz, say).
  static Result<VoiceCleanup> create(VoiceChoice choice, std::uint32_t rate, std::size_t max_block);

  // Takes one block (at most `max_block` samples; the rest of a longer one
  // is dropped) and cleans the whole frames it completes; what was not
  // taken since the last call is dropped.
  void push(std::span<const float> block);

  // The next cleaned samples, at most `max` of them; empty once all are
  // taken. Valid until the next push().
  std::span<const float> take(std::size_t max);

  // The samples of one frame.
  std::size_t frame_samples() const { return frame_; }

 private:
  struct Free {
    void operator()(SpeexPreprocessState_* state) const;
  };
  VoiceCleanup(SpeexPreprocessState_* state, std::size_t frame, std::size_t max_block);
  void clean_frame();

  std::unique_ptr<SpeexPreprocessState_, Free> state_;
  std::size_t frame_;
  std::vector<std::int16_t> pending_;  // one frame being gathered
  std::size_t pending_count_ = 0;
  std::vector<float> out_;  // cleaned frames: a block and the frame it completed
  std::size_t out_count_ = 0;
  std::size_t out_taken_ = 0;
};

}  // namespace quorvel
