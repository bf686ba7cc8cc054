// Sample-rate conversion of one continuous mono stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "receiver/polyphase_resampler.h"

struct SpeexResamplerState_;

namespace quorvel {

class Resampler {
 public:
  // A converter from `in_rate` to `out_rate` Hz for blocks of at most
  // `max_block` input samples, with its output storage allocated here, once.
  // Ratios of the usual device rates run on a precomputed polyphase filter;
  // any other ratio on libspeexdsp's general converter. Fails with
  // "speex_resampler_init: <text>" (for instance for a rate of 0).
  // `variable`: the ratio follows set_correction() (a precomputed filter of
  // fine phases; equal rates get one too).
  static Result<Resampler> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                  std::size_t max_block, bool variable = false);

  // Consume (1 + correction) times the nominal input per output from the
  // next output on (clamped to +-1 %), keeping the stream's position. Only a
  // variable converter on the precomputed filter follows it: libspeexdsp's
  // general converter (odd rates) rebuilds its filter and restarts its phase
  // on every change, so it keeps the nominal ratio.
  void set_correction(double correction) {
    if (table_) table_->set_correction(correction);
  }
  bool variable() const { return table_ && table_->variable(); }

  // See PolyphaseResampler::prime (the precomputed filter only).
  void prime(std::span<const float> recent) {
    if (table_) table_->prime(recent);
  }

  // Converts the next block of the stream. The result lives in the
  // resampler's own storage and is valid until the next call. Blocks longer
  // than `max_block` are converted only up to what that storage holds.
  // Allocates nothing.
  std::span<const float> process(std::span<const float> block);

  // An upper bound of max_output() for any converter create() makes for
  // these rates and block size.
  static std::size_t output_bound(std::uint32_t in_rate, std::uint32_t out_rate,
                                  std::size_t max_block);

  // The most samples one call of process() can give.
  std::size_t max_output() const { return table_ ? table_->max_output() : out_.size(); }

  // Whether the precomputed filter is in use (rather than libspeexdsp).
  bool uses_table() const { return table_.has_value(); }

 private:
  struct Free {
    void operator()(SpeexResamplerState_* state) const;
  };
  Resampler(std::optional<PolyphaseResampler> table, SpeexResamplerState_* state,
            std::size_t capacity);

  std::optional<PolyphaseResampler> table_;
  std::unique_ptr<SpeexResamplerState_, Free> state_;
  std::vector<float> out_;
};

}  // namespace quorvel
