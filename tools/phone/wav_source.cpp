/*
 * Plays a WAV file's first channel, directly when its rate already fits and otherwise through a
 * Speex resampler. The factory decides which by creating the resampler or leaving it null, and the
 * source tests that pointer from then on. A count of output samples left, fixed at construction,
 * bounds both paths. Resampler input that one read does not use is kept for the next.
 */
#include <speex/speex_resampler.h>

#include <algorithm>
#include <vector>

#include "signal_source.h"

namespace quorvel::phone {
namespace {

struct ResamplerFree {
  void operator()(SpeexResamplerState* s) const { speex_resampler_destroy(s); }
};
using Resampler = std::unique_ptr<SpeexResamplerState, ResamplerFree>;

class WavSource final : public SignalSource {
 public:
  WavSource(WavFile file, std::uint32_t rate, Resampler resampler,
            std::optional<std::uint64_t> length)
      : file_(std::move(file)), rate_(rate), resampler_(std::move(resampler)) {
    // The whole file at the codec's rate, cut to the asked length.
    std::uint64_t total = file_.frames();
    if (resampler_) {
      // Adding half the divisor rounds to the nearest sample: 100 frames at 44100 Hz make 108.84
      // at 48000 Hz, so 109.
      total = (total * rate_ + file_.rate() / 2) / file_.rate();
    }
    left_ = length ? std::min(total, *length) : total;
  }

  std::size_t read(std::span<float> out) override {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    std::size_t done =
        resampler_ ? read_resampled(out.first(want)) : file_.read_first_channel(out.first(want));
    // Coming up short ends the signal for good: later reads then ask for 0 samples.
    left_ = done < want ? 0 : left_ - done;
    return done;
  }

  std::string describe() const override {
    return file_.describe() + (resampler_ ? " resampled to " + std::to_string(rate_) + " Hz" : "");
  }

 private:
  // Pulls file samples through the resampler; past the file's end it feeds
  // silence so that the resampler's delay line gives up its last samples.
  std::size_t read_resampled(std::span<float> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      // An empty buffer is the sign to refill. It is emptied only once all its samples are used,
      // so a remainder survives between calls.
      if (pending_.empty()) {
        pending_.resize(1024);
        std::size_t got = file_.read_first_channel(pending_);
        if (got == 0) {
          // At most 8 blocks of 1024 zeros are fed in over the source's life. After that the loop
          // gives up, and read takes the short count as the end.
          if (++silent_blocks_ > 8) break;  // far more than the resampler's delay
          std::fill(pending_.begin(), pending_.end(), 0.0f);
          got = pending_.size();
        }
        pending_.resize(got);
        pending_pos_ = 0;
      }
      // Both lengths go in as what is available and come back as what was used. From 44100 to
      // 48000 Hz, filling 480 samples takes about 441 of 1024, and pending_pos_ moves on by that
      // much.
      spx_uint32_t in_len = static_cast<spx_uint32_t>(pending_.size() - pending_pos_);
      spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size() - done);
      speex_resampler_process_float(resampler_.get(), 0, pending_.data() + pending_pos_, &in_len,
                                    out.data() + done, &out_len);
      pending_pos_ += in_len;
      done += out_len;
      if (pending_pos_ == pending_.size()) pending_.clear();
    }
    return done;
  }

  WavFile file_;
  std::uint32_t rate_;
  Resampler resampler_;
  // Counted at the output rate, not the file's, as is the length given to the constructor.
  std::uint64_t left_ = 0;
  std::vector<float> pending_;
  std::size_t pending_pos_ = 0;
  int silent_blocks_ = 0;
};

}  // namespace

Result<std::unique_ptr<SignalSource>> make_wav_source(WavFile file, std::uint32_t rate,
                                                      std::optional<std::uint64_t> length) {
  // Stays null when the rates are equal, so the samples pass through unchanged.
  Resampler resampler;
  if (file.rate() != rate) {
    int err = 0;
    resampler.reset(
        speex_resampler_init(1, file.rate(), rate, SPEEX_RESAMPLER_QUALITY_DEFAULT, &err));
    if (!resampler) {
      return make_error(std::string("cannot resample the WAV file: ") +
                        speex_resampler_strerror(err));
    }
    // Drops the filter's initial delay so the sound starts where the file does.
    speex_resampler_skip_zeros(resampler.get());
  }
  // The file is moved only now, after its rate has been used to set up the resampler.
  return std::unique_ptr<SignalSource>(
      std::make_unique<WavSource>(std::move(file), rate, std::move(resampler), length));
}

}  // namespace quorvel::phone
