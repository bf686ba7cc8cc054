// Rational-ratio sample-rate conversion of one continuous mono stream with a
// precomputed polyphase filter: every output sample is one dot product of
// input samples and one of the filter's phases, with no per-sample
// interpolation of coefficients. That is what makes the common device rates
// (44100 from 48000 and its multiples) cheap next to the Opus decode.
//
// A variable converter also follows a slowly changing correction of that
// ratio (the playout's drift compensation): its table has at least
// kMinVariablePhases phases, and each output takes the phase nearest its
// exact position, so any ratio near the nominal one is exact to well below
// the filter's own error at the cost of a fixed ratio, and the position in
// the stream is kept across every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "receiver/cache_aligned.h"
#include "receiver/dot_kernel.h"

namespace quorvel {

class PolyphaseResampler {
 public:
  // A converter from `in_rate` to `out_rate` Hz for blocks of at most
  // `max_block` input samples; all storage is allocated here, once. Nothing
  // when either rate is 0 or the ratio needs more phases than a table of
  // reasonable size holds (an odd rate such as 47999 Hz); the caller then
  // uses a general-purpose converter.
  // `variable`: a converter whose ratio set_correction() can change.
  static std::optional<PolyphaseResampler> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                  std::size_t max_block, bool variable = false);

  // The most a variable converter's ratio can be corrected, either way.
  static constexpr double kMaxCorrection = 0.01;
  static constexpr std::size_t kMinVariablePhases = 4096;

  // Variable converters only (ignored otherwise): from the next output on,
  // consume (1 + correction) times the nominal input per output, so a
  // positive correction gives fewer outputs. Clamped to +-kMaxCorrection.
  void set_correction(double correction);
  bool variable() const { return variable_; }

  // Before the first block only: takes `recent`, the samples that came just
  // before the stream's first, as the history the first outputs are
  // filtered with (instead of silence), so that a converter taking over a
  // stream that played unconverted until now continues it without a step.
  void prime(std::span<const float> recent);

  // Converts the next block of the stream. The result lives in the
  // resampler's own storage and is valid until the next call. The first
  // output sample is aligned with the first input sample (no leading
  // silence); the output lags the input by half a filter, a fraction of a
  // millisecond. Blocks longer than `max_block` are converted only up to
  // `max_block` samples. Allocates nothing.
  std::span<const float> process(std::span<const float> block);

  // An upper bound of max_output() for any converter between these rates,
  // known without designing its filter.
  static std::size_t output_bound(std::uint32_t in_rate, std::uint32_t out_rate,
                                  std::size_t max_block);

  // The most samples one call can give (the size of its output storage).
  std::size_t max_output() const { return out_.size(); }

 private:
  PolyphaseResampler(std::size_t phases, std::size_t step, std::size_t taps,
                     CacheAlignedVector<float> filter, std::size_t max_block, std::size_t max_out,
                     bool variable);
  std::size_t convert_fixed();
  std::size_t convert_variable();

  // The filter's phases: output rate / gcd, for a variable converter times
  // the factor that makes them at least kMinVariablePhases.
  std::size_t phases_;
  // Input advanced per output: (input rate / gcd) / phases_, as a whole
  // number of samples and a remainder in phases.
  std::size_t whole_step_;
  std::size_t phase_step_;
  std::size_t taps_;
  // phases_ rows of taps_ coefficients, from a cache line's start: a row
  // (64 or 96 bytes) then spans no more lines than it fills.
  CacheAlignedVector<float> filter_;
  std::size_t max_block_;
  // Input history followed by the newest block. `next_` is where the taps of
  // the next output begin, `phase_` that output's fractional position.
  std::vector<float> input_;
  std::size_t held_;
  std::size_t next_ = 0;
  std::size_t phase_ = 0;
  // Variable converters: the fraction of a sample past `next_` where the
  // next output lies plus half a phase, and the input advanced per output,
  // both in units of 2^-32 samples.
  bool variable_;
  std::uint64_t fraction_;
  std::uint64_t fine_step_;
  std::vector<float> out_;
  DotKernel kernel_;
};

}  // namespace quorvel
