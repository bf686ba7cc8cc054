/*
 * Fits a line through frame arrivals using running sums, then snaps its slope to a usual rate.
 */
#include "receiver/pcm_rate.h"

#include <cmath>

namespace quorvel {

std::optional<std::uint32_t> PcmRateEstimate::add(std::size_t samples, TimePoint now) {
  if (done_) return std::nullopt;
  if (!started_ || now - last_ > kMaxPause) {
    started_ = true;
    first_ = now;
    n_ = sum_x_ = sum_y_ = sum_xx_ = sum_xy_ = 0;
    samples_ = 0;
  }
  last_ = now;
  const double x = std::chrono::duration<double>(now - first_).count();
  // Taken before this frame is counted: 480-sample frames every 10 ms give (0, 0), (0.01, 480), a
  // slope of 48000.
  const auto y = static_cast<double>(samples_);
  n_ += 1;
  sum_x_ += x;
  sum_y_ += y;
  sum_xx_ += x * x;
  sum_xy_ += x * y;
  samples_ += samples;
  if (now - first_ < kMeasure) return std::nullopt;
  const double spread = n_ * sum_xx_ - sum_x_ * sum_x_;
  if (spread <= 0) return std::nullopt;
  done_ = true;
  return snap((n_ * sum_xy_ - sum_x_ * sum_y_) / spread);
}

std::uint32_t PcmRateEstimate::snap(double measured) {
  std::uint32_t best = kUsualRates[0];
  double best_distance = INFINITY;
  for (const std::uint32_t rate : kUsualRates) {
    // The logarithm compares ratios: 46020 goes to 48000, though 44100 is closer in Hz. Zero or
    // NaN never beats INFINITY, leaving 8000.
    const double distance = std::fabs(std::log(measured / rate));
    if (distance < best_distance) {
      best_distance = distance;
      best = rate;
    }
  }
  return best;
}

}  // namespace quorvel
