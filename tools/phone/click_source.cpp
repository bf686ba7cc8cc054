/*
 * Generates 2 ms bursts of a 2 kHz tone with silence before and between them, handed out in blocks
 * by read(). Each sample depends only on its absolute position, so block sizes do not change the
 * signal. The running index and the optional remaining length carry over from one read to the
 * next.
 */
#include <cmath>
#include <numbers>
#include <sstream>

#include "signal_source.h"

namespace quorvel::phone {
namespace {

constexpr double kClickHz = 2000;
constexpr double kClickSeconds = 0.002;

class ClickSource final : public SignalSource {
 public:
  ClickSource(std::uint32_t rate, std::uint64_t first, std::uint64_t every, double level,
              std::optional<std::uint64_t> length)
      : rate_(rate),
        first_(first),
        every_(every),
        click_(static_cast<std::uint64_t>(std::llround(kClickSeconds * rate))),
        level_(level),
        left_(length) {}

  std::size_t read(std::span<float> out) override {
    std::size_t n = out.size();
    // The minimum is taken in 64 bits before narrowing. Once nothing is left, read() returns 0.
    if (left_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
    for (std::size_t i = 0; i < n; ++i) out[i] = sample(index_ + i);
    index_ += n;
    if (left_) *left_ -= n;
    return n;
  }

  std::string describe() const override {
    std::ostringstream text;
    text << "clicks every " << static_cast<double>(every_) * 1000 / rate_ << " ms at " << level_;
    return text.str();
  }

 private:
  float sample(std::uint64_t index) const {
    if (index < first_) return 0;
    // At 48000 Hz a click lasts 96 samples. With first 48000 and every 24000, index 72010 gives
    // 10, inside a click; 72096 gives 96, silence.
    const std::uint64_t into = (index - first_) % every_;
    if (into >= click_) return 0;
    // A cosine starts at its full height: the onset is one sample sharp,
    // however the codec and the host's rate conversion round it off later.
    const double t = static_cast<double>(into) / rate_;
    return static_cast<float>(level_ * std::cos(2 * std::numbers::pi * kClickHz * t));
  }

  std::uint32_t rate_;
  std::uint64_t first_;
  std::uint64_t every_;
  std::uint64_t click_;
  double level_;
  std::optional<std::uint64_t> left_;
  std::uint64_t index_ = 0;
};

}  // namespace

std::unique_ptr<SignalSource> make_click_source(std::uint32_t rate, std::uint64_t first,
                                                std::uint64_t every, double level,
                                                std::optional<std::uint64_t> length) {
  // A spacing of 0 would make the modulo in sample() divide by zero.
  return std::make_unique<ClickSource>(rate, first, every == 0 ? 1 : every, level, length);
}

}  // namespace quorvel::phone
