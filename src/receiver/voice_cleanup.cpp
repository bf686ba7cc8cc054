#include "receiver/voice_cleanup.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// 10 ms: the frame length the preprocessor is made for (its spectrum then
// resolves 50 Hz at 48 kHz, enough to find a mains hum), and the delay its
// overlap-add adds. Shorter frames smear the noise estimate; longer ones
// only add delay.
constexpr std::uint32_t kFramesPerSecond = 100;
// The most the suppressor takes off (the library's own floor is 15 dB): a
// phone at arm's length picks up a fan some 10 dB under the voice, which 15
// dB leaves plainly audible in the pauses. Measured on speech over pink
// noise and a hum at 10 dB, the pauses then come down by about 20 dB and
// the words keep their level within half a dB. The gain control keeps the
// library's settings: a target loudness of 8000 (16-bit units; speech
// peaks come out near -9 dBFS), at most 30 dB of lift, rising by at most 12
// dB a second, and frames damped before they would reach full scale.
constexpr spx_int32_t kNoiseSuppressDb = -30;

std::int16_t to_int16(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::round(std::clamp(sample * 32768.0f, -32768.0f, 32767.0f)));
}

}  // namespace

void VoiceCleanup::Free::operator()(SpeexPreprocessState_* state) const {
  speex_preprocess_state_destroy(state);
}

VoiceCleanup::VoiceCleanup(SpeexPreprocessState_* state, std::size_t frame, std::size_t max_block)
    : state_(state), frame_(frame), pending_(frame), out_(max_block + frame) {}

Result<VoiceCleanup> VoiceCleanup::create(VoiceChoice choice, std::uint32_t rate,
                                          std::size_t max_block) {
  const std::uint32_t frame = rate / kFramesPerSecond;
  if (frame == 0) return make_error("speex_preprocess_state_init failed");
  SpeexPreprocessState* state =
      speex_preprocess_state_init(static_cast<int>(frame), static_cast<int>(rate));
  if (state == nullptr) return make_error("speex_preprocess_state_init failed");
  VoiceCleanup cleanup(state, frame, max_block);

  // The preprocessor starts with its suppressor on and everything else off.
  spx_int32_t denoise = choice.denoise ? 1 : 0;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
  spx_int32_t suppress = kNoiseSuppressDb;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  spx_int32_t agc = choice.agc ? 1 : 0;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &agc);
  return cleanup;
}

void VoiceCleanup::push(std::span<const float> block) {
  out_count_ = 0;
  out_taken_ = 0;
  const std::size_t max_block = out_.size() - frame_;
  for (const float sample : block.first(std::min(block.size(), max_block))) {
    pending_[pending_count_++] = to_int16(sample);
    if (pending_count_ == frame_) clean_frame();
  }
}

void VoiceCleanup::clean_frame() {
  speex_preprocess_run(state_.get(), pending_.data());
  // A block of at most max_block samples completes at most that many plus
  // the frame it finished, which out_ holds.
  for (std::size_t i = 0; i < frame_; ++i) {
    out_[out_count_ + i] = static_cast<float>(pending_[i]) * (1.0f / 32768.0f);
  }
  out_count_ += frame_;
  pending_count_ = 0;
}

std::span<const float> VoiceCleanup::take(std::size_t max) {
  const std::size_t n = std::min(max, out_count_ - out_taken_);
  const std::span<const float> piece(out_.data() + out_taken_, n);
  out_taken_ += n;
  return piece;
}

}  // namespace quorvel
