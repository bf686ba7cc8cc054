#include "receiver/polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "receiver/dot_product.h"

namespace quorvel {
namespace {

// Filter length at the input rate, before widening for downsampling. With
// the Kaiser window below this gives about 70 dB of stopband and a
// transition band of about 6 kHz at 48 kHz: flat to 17 kHz when converting
// to 44100 Hz, with what folds back landing above 21 kHz.
constexpr double kBaseTaps = 32.0;
constexpr double kKaiserBeta = 7.0;
// Cut-off as a fraction of the lower of the two Nyquist frequencies.
constexpr double kRolloff = 0.91;
// Largest table (phases x taps) worth holding: 256 KiB of coefficients for
// a fixed ratio; a variable converter's fine phases take up to 1 MiB (only
// the rows near the current position are read at a time).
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
std::vector<float> design_filter(std::size_t phases, std::size_t rows, std::size_t taps,
                                 double cutoff) {
  std::vector<float> filter(rows * taps);
  const double half = static_cast<double>(taps) / 2.0;
  const double window_scale = 1.0 / bessel_i0(kKaiserBeta);
  std::vector<double> row(taps);
  for (std::size_t p = 0; p < rows; ++p) {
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

// One call's worth of a variable converter's work, in locals, so that the
// loop keeps them in registers instead of reloading members after every
// store.
struct VariablePass {
  const float* input;
  std::size_t held;
  const float* filter;
  std::size_t taps;
  float* out;
  std::size_t capacity;
  std::size_t next;
  double phase;
  double step;
  double phases;
};

// Each output takes the phase nearest its position: one dot product, as at
// a fixed ratio. Four outputs at a time keep the vector unit busy.
std::size_t variable_pass(VariablePass& p) {
  std::size_t count = 0;
  const float* inputs[4];
  const float* rows[4];
  std::size_t ready = 0;
  while (p.next + p.taps <= p.held && count + ready < p.capacity) {
    // Rounding may pick the table's extra row, the position one whole
    // sample on, which is why the table has it.
    const auto row = static_cast<std::size_t>(p.phase + 0.5);
    inputs[ready] = p.input + p.next;
    rows[ready] = p.filter + row * p.taps;
    p.phase += p.step;
    while (p.phase >= p.phases) {
      p.phase -= p.phases;
      ++p.next;
    }
    if (++ready == 4) {
      dot_product4(inputs, rows, p.taps, p.out + count);
      count += 4;
      ready = 0;
    }
  }
  for (std::size_t i = 0; i < ready; ++i) p.out[count++] = dot_product(inputs[i], rows[i], p.taps);
  return count;
}

}  // namespace

PolyphaseResampler::PolyphaseResampler(std::size_t phases, std::size_t step, std::size_t taps,
                                       std::vector<float> filter, std::size_t max_block,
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
      fine_step_(static_cast<double>(step)),
      out_(max_out, 0.0f) {}

void PolyphaseResampler::set_correction(double correction) {
  if (!variable_ || !(correction == correction)) return;  // NaN keeps the ratio
  const double bounded = std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  fine_step_ = static_cast<double>(whole_step_ * phases_ + phase_step_) * (1.0 + bounded);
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
  const auto taps = static_cast<std::size_t>(std::ceil(kBaseTaps * std::max(1.0, ratio))) + 4;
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
    const std::size_t factor = (kMinVariablePhases + phases - 1) / phases;
    phases *= factor;
    step *= factor;
  }
  const double ratio = static_cast<double>(step) / static_cast<double>(phases);

  // Downsampling lowers the cut-off, so the filter widens in proportion to
  // keep its transition band the same fraction of the output's spectrum.
  std::size_t taps = static_cast<std::size_t>(std::ceil(kBaseTaps * std::max(1.0, ratio)));
  taps = (taps + 3) / 4 * 4;  // whole vectors for the dot product
  const std::size_t rows = variable ? phases + 1 : phases;
  if (rows > (variable ? kMaxVariableCoefficients : kMaxCoefficients) / taps) return std::nullopt;

  const double cutoff = kRolloff * std::min(1.0, 1.0 / ratio);
  // At most one output per `ratio` inputs of what the history and the block
  // hold, plus the one a fractional phase can add.
  const double lowest = variable ? ratio * (1.0 - kMaxCorrection) : ratio;
  const std::size_t max_out =
      static_cast<std::size_t>(static_cast<double>(max_block + taps) / lowest) + 2;
  return PolyphaseResampler(phases, step, taps, design_filter(phases, rows, taps, cutoff),
                            max_block, max_out, variable);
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
  // Outputs are gathered and computed four at a time; the last few alone.
  const float* inputs[4];
  const float* rows[4];
  std::size_t ready = 0;
  while (next + taps <= held && count + ready < capacity) {
    inputs[ready] = input + next;
    rows[ready] = filter + phase * taps;
    // No division here: it would cost as much as the dot product.
    next += whole_step;
    phase += phase_step;
    if (phase >= phases) {
      phase -= phases;
      ++next;
    }
    if (++ready == 4) {
      dot_product4(inputs, rows, taps, out + count);
      count += 4;
      ready = 0;
    }
  }
  for (std::size_t j = 0; j < ready; ++j) out[count + j] = dot_product(inputs[j], rows[j], taps);
  count += ready;
  next_ = next;
  phase_ = phase;
  return count;
}

std::size_t PolyphaseResampler::convert_variable() {
  VariablePass pass{input_.data(), held_, filter_.data(), taps_,      out_.data(),
                    out_.size(),   next_, fine_phase_,    fine_step_, static_cast<double>(phases_)};
  const std::size_t count = variable_pass(pass);
  next_ = pass.next;
  fine_phase_ = pass.phase;
  return count;
}

}  // namespace quorvel
