/*
 * Computes a sine tone on demand, with each sample derived from its index since the start rather
 * than from the previous sample. read advances that index and counts down the optional length, so
 * blocks of differing sizes join without a jump in phase.
 */
#include <cmath>
#include <numbers>
#include <sstream>

#include "signal_source.h"

namespace quorvel::phone {
namespace {

class ToneSource final : public SignalSource {
 public:
  ToneSource(double hz, double level, std::uint32_t rate, std::optional<std::uint64_t> length)
      : hz_(hz), level_(level), rate_(rate), left_(length) {}

  std::size_t read(std::span<float> out) override {
    std::size_t n = out.size();
    // With 100 samples left and room for 480, this read returns 100 and the following ones 0.
    // Without a length, n stays out.size().
    if (left_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
    // The phase is taken from the sample index modulo one period's worth of
    // cycles, so it stays exact however long the tone runs.
    const double step = hz_ / rate_;
    for (std::size_t i = 0; i < n; ++i) {
      // At 1000 Hz and a rate of 48000, sample 60 lies 1.25 cycles in; the remainder 0.25 gives
      // the sine's peak, so the output is level_.
      const double cycles = std::fmod(step * static_cast<double>(index_ + i), 1.0);
      out[i] = static_cast<float>(level_ * std::sin(2 * std::numbers::pi * cycles));
    }
    index_ += n;
    if (left_) *left_ -= n;
    return n;
  }

  std::string describe() const override {
    std::ostringstream text;
    text << hz_ << " Hz tone at " << level_;
    return text.str();
  }

 private:
  double hz_;
  double level_;
  std::uint32_t rate_;
  std::optional<std::uint64_t> left_;
  std::uint64_t index_ = 0;
};

}  // namespace

std::unique_ptr<SignalSource> make_tone_source(double hz, double level, std::uint32_t rate,
                                               std::optional<std::uint64_t> length) {
  return std::make_unique<ToneSource>(hz, level, rate, length);
}

}  // namespace quorvel::phone
