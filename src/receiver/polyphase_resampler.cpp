#include "receiver/polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace quorvel {
namespace {

// Filter length at the input rate, before widening for downsampling, and
// the cut-off as a fraction of the lower of the two Nyquist frequencies.
// The filter is short because it runs for every output sample of every
// packet, beside an Opus decode it must not outweigh: 16 taps at 48000 Hz
// (24 from 48000 to 44100 Hz, rounded up to whole vectors) cost about as
// much as the rest of the receive path, a tenth of the decode. With the
// cut-off at the Nyquist frequency the transition band lies symmetrically
// around it, so what folds over lands no lower than the band it came from:
// flat (within 0.1 dB) to 18 kHz, 1 dB down at 20 kHz; from 48000 to 44100
// Hz only what lies above 22 kHz folds, into 20-22 kHz; the images of the
// audible band stay 70 dB down (Kaiser window, beta 7). Speech and Opus
// (which stops at 20 kHz) lose nothing audible to the shorter filter.
constexpr double kBaseTaps = 16.0;
constexpr double kRolloff = 1.0;
constexpr double kKaiserBeta = 7.0;
// Largest table (phases x taps) worth holding: 256 KiB of coefficients for
// a fixed ratio; a variable converter's fine phases take up to 1 MiB (from
// 48000 to 44100 Hz 4116 phases of 24 taps, 386 KiB, which the second-level
// cache holds between packets).
constexpr std::size_t kMaxCoefficients = std::size_t{1} << 16;
constexpr std::size_t kMaxVariableCoefficients = std::size_t{1} << 18;

// Modified Bessel function of the first kind, order 0 (power series).
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarter_x2 = x * x / 4.0;
  for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
    term *= quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

double sinc(double x) {
  if (std::fabs(x) < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// One row per phase p (output position p / phases past an input sample):
// windowed-sinc coefficients for the `taps` input samples around it, each
// row normalised to unit gain at DC so no phase is louder than another.
CacheAlignedVector<float> design_filter(std::size_t phases, std::size_t taps, double cutoff) {
  CacheAlignedVector<float> filter(phases * taps);
  const double half = static_cast<double>(taps) / 2.0;
  const double window_scale = 1.0 / bessel_i0(kKaiserBeta);
  std::vector<double> row(taps);
  for (std::size_t p = 0; p < phases; ++p) {
    const double fraction = static_cast<double>(p) / static_cast<double>(phases);
    double gain = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      // Distance from the output position to input sample k of the row.
      const double u = fraction + half - 1.0 - static_cast<double>(k);
      const double r = u / half;
      const double window =
          r * r < 1.0 ? bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) * window_scale : 0.0;
      row[k] = cutoff * sinc(cutoff * u) * window;
      gain += row[k];
    }
    for (std::size_t k = 0; k < taps; ++k) {
      filter[p * taps + k] = static_cast<float>(row[k] / gain);
    }
  }
  return filter;
}

// Outputs are described first (where their taps begin, which row) and
// computed a batch at a time by the kernel: the position arithmetic stays
// out of the vector loop, and a batch this size stays in the first-level
// cache.
constexpr std::size_t kBatch = 64;

// A variable converter's position and step in input samples, as fixed-point
// numbers with this many fraction bits: steps are exact to 2^-32 of a
// sample, a rate error of 0.0002 ppm, which the drift controller's steering
// absorbs like any other.
constexpr int kFractionBits = 32;
constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << kFractionBits) - 1;

std::uint64_t fixed_point(double samples) {
  return static_cast<std::uint64_t>(std::llround(std::ldexp(samples, kFractionBits)));
}

}  // namespace

PolyphaseResampler::PolyphaseResampler(std::size_t phases, std::size_t step, std::size_t taps,
                                       CacheAlignedVector<float> filter, std::size_t max_block,
                                       std::size_t max_out, bool variable)
    : phases_(phases),
      whole_step_(step / phases),
      phase_step_(step % phases),
      taps_(taps),
      filter_(std::move(filter)),
      max_block_(max_block),
      input_(taps - 1 + max_block, 0.0f),
      // Half a filter of silence ahead of the stream centres the first
      // output on the first input sample.
      held_(taps / 2 - 1),
      variable_(variable),
      // Half a phase on: the row below the position is then the one
      // nearest it.
      fraction_((std::uint64_t{1} << (kFractionBits - 1)) / phases),
      fine_step_(fixed_point(static_cast<double>(step) / static_cast<double>(phases))),
      out_(max_out, 0.0f),
      kernel_(fastest_dot_kernel()) {}

void PolyphaseResampler::set_correction(double correction) {
  if (!variable_ || !(correction == correction)) return;  // NaN keeps the ratio
  const double bounded = std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  const double nominal =
      static_cast<double>(whole_step_ * phases_ + phase_step_) / static_cast<double>(phases_);
  fine_step_ = fixed_point(nominal * (1.0 + bounded));
}

void PolyphaseResampler::prime(std::span<const float> recent) {
  if (next_ != 0 || held_ != taps_ / 2 - 1) return;  // the stream has begun
  const std::size_t n = std::min(recent.size(), held_);
  std::copy(recent.end() - static_cast<std::ptrdiff_t>(n), recent.end(),
            input_.begin() + static_cast<std::ptrdiff_t>(held_ - n));
}

std::size_t PolyphaseResampler::output_bound(std::uint32_t in_rate, std::uint32_t out_rate,
                                             std::size_t max_block) {
  if (in_rate == 0 || out_rate == 0) return max_block;
  // As create() counts it, with the taps rounded up by a whole vector.
  // A variable converter's ratio may be up to kMaxCorrection lower.
  const double ratio = static_cast<double>(in_rate) / static_cast<double>(out_rate);
  const auto taps = static_cast<std::size_t>(std::ceil(kBaseTaps * std::max(1.0, ratio))) + 8;
  return static_cast<std::size_t>(static_cast<double>(max_block + taps) /
                                  (ratio * (1.0 - kMaxCorrection))) +
         3;
}

std::optional<PolyphaseResampler> PolyphaseResampler::create(std::uint32_t in_rate,
                                                             std::uint32_t out_rate,
                                                             std::size_t max_block, bool variable) {
  if (in_rate == 0 || out_rate == 0) return std::nullopt;
  const std::uint32_t common = std::gcd(in_rate, out_rate);
  std::size_t phases = out_rate / common;
  std::size_t step = in_rate / common;
  if (variable && phases < kMinVariablePhases) {
    // Fine enough that taking the nearest phase is as good as the exact
    // position: the timing error, at most 1/8192 of a sample, leaves a
    // 5 kHz tone's residual near -87 dB, below the filter's own stopband.
    const std::size_t fine = (kMinVariablePhases + phases - 1) / phases;
    phases *= fine;
    step *= fine;
  }
  const double ratio = static_cast<double>(step) / static_cast<double>(phases);

  // Downsampling lowers the cut-off, so the filter widens in proportion to
  // keep its transition band the same fraction of the output's spectrum.
  std::size_t taps = static_cast<std::size_t>(std::ceil(kBaseTaps * std::max(1.0, ratio)));
  taps = (taps + 7) / 8 * 8;  // whole vectors for the dot product
  if (phases > (variable ? kMaxVariableCoefficients : kMaxCoefficients) / taps) return std::nullopt;

  const double cutoff = kRolloff * std::min(1.0, 1.0 / ratio);
  // At most one output per `ratio` inputs of what the history and the block
  // hold, plus the one a fractional phase can add.
  const double lowest = variable ? ratio * (1.0 - kMaxCorrection) : ratio;
  const std::size_t max_out =
      static_cast<std::size_t>(static_cast<double>(max_block + taps) / lowest) + 2;
  return PolyphaseResampler(phases, step, taps, design_filter(phases, taps, cutoff), max_block,
                            max_out, variable);
}

std::span<const float> PolyphaseResampler::process(std::span<const float> block) {
  const std::size_t n = std::min({block.size(), max_block_, input_.size() - held_});
  std::copy_n(block.begin(), n, input_.begin() + static_cast<std::ptrdiff_t>(held_));
  held_ += n;
  const std::size_t count = variable_ ? convert_variable() : convert_fixed();

  // Keep only what later outputs still need; that is fewer than `taps_`
  // samples, so the history and the next full block always fit.
  const std::size_t consumed = std::min(next_, held_);
  std::copy(input_.begin() + static_cast<std::ptrdiff_t>(consumed),
            input_.begin() + static_cast<std::ptrdiff_t>(held_), input_.begin());
  held_ -= consumed;
  next_ -= consumed;
  return std::span<const float>(out_.data(), count);
}

std::size_t PolyphaseResampler::convert_fixed() {
  // Locals, so that the loop keeps them in registers instead of reloading
  // members after every store.
  const std::size_t taps = taps_;
  const std::size_t phases = phases_;
  const std::size_t whole_step = whole_step_;
  const std::size_t phase_step = phase_step_;
  const std::size_t held = held_;
  const std::size_t capacity = out_.size();
  const float* const input = input_.data();
  const float* const filter = filter_.data();
  float* const out = out_.data();

  std::size_t next = next_;
  std::size_t phase = phase_;
  std::size_t count = 0;
  DotJob jobs[kBatch];
  std::size_t ready = 0;
  while (next + taps <= held && count + ready < capacity) {
    jobs[ready] = {input + next, filter + phase * taps};
    // No division here: it would cost as much as the dot product.
    next += whole_step;
    phase += phase_step;
    if (phase >= phases) {
      phase -= phases;
      ++next;
    }
    if (++ready == kBatch) {
      kernel_(jobs, ready, taps, out + count);
      count += ready;
      ready = 0;
    }
  }
  kernel_(jobs, ready, taps, out + count);
  count += ready;
  next_ = next;
  phase_ = phase;
  return count;
}

std::size_t PolyphaseResampler::convert_variable() {
  // Locals, as above. The position is one integer so that the only chain
  // from one output to the next is an integer add: with a floating-point
  // phase and its wrap, that chain alone cost more than the dot product.
  const std::size_t taps = taps_;
  const std::uint64_t held = held_;
  const std::uint64_t phases = phases_;
  const std::uint64_t step = fine_step_;
  const std::size_t capacity = out_.size();
  const float* const input = input_.data();
  const float* const filter = filter_.data();
  float* const out = out_.data();

  std::uint64_t position = (static_cast<std::uint64_t>(next_) << kFractionBits) | fraction_;
  // How many outputs the held input covers, counted once, so that the loop
  // below has nothing to check: output j needs its taps within `held`, that
  // is (position + j * step) >> 32 <= held - taps.
  std::size_t count = 0;
  if (held >= taps) {
    const std::uint64_t last = ((held - taps) << kFractionBits) | kFractionMask;
    if (position <= last) count = static_cast<std::size_t>((last - position) / step) + 1;
  }
  count = std::min(count, capacity);
  DotJob jobs[kBatch];
  for (std::size_t done = 0; done < count;) {
    const std::size_t batch = std::min(kBatch, count - done);
    for (std::size_t j = 0; j < batch; ++j) {
      // The phase just below the position, which runs half a phase ahead
      // of the output's own: so this is the phase nearest the output.
      const std::uint64_t row = ((position & kFractionMask) * phases) >> kFractionBits;
      jobs[j] = {input + (position >> kFractionBits), filter + row * taps};
      position += step;
    }
    kernel_(jobs, batch, taps, out + done);
    done += batch;
  }
  next_ = static_cast<std::size_t>(position >> kFractionBits);
  fraction_ = position & kFractionMask;
  return count;
}

}  // namespace quorvel
