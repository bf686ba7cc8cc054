#include "receiver/clock_rate.h"

#include <algorithm>
#include <limits>

namespace quorvel {
namespace {

// Once a step restarted the window, its new points replace the rate found
// before only when they span this much: a rate from one second of points
// is coarser than the old one is likely wrong.
constexpr double kRestartSpanSeconds = 10.0;

}  // namespace

ClockRate::ClockRate(double nominal) : nominal_(nominal > 0 ? nominal : 1) {}

void ClockRate::restart(double nominal) {
  *this = ClockRate(nominal);
}

ClockRate::Point ClockRate::to_point(double count, TimePoint at) const {
  const double x = (count - origin_count_) / nominal_;
  return {x, std::chrono::duration<double>(at - origin_time_).count() - x};
}

void ClockRate::add(double count, TimePoint at) {
  if (!started_) {
    started_ = true;
    origin_time_ = at;
    origin_count_ = count;
    last_count_ = count;
  }
  if (count < last_count_) return;
  last_count_ = count;
  if (gathering_ && at - bin_start_ >= kBin) {
    close_bin();
    gathering_ = false;
  }
  if (!gathering_) {
    gathering_ = true;
    bin_start_ = at;
    bin_min_residual_ = std::numeric_limits<double>::infinity();
    std::copy(bin_first_.begin() + 1, bin_first_.end(), bin_first_.begin());
    bin_first_.back() = added_;
  }
  const Point p = to_point(count, at);
  if (error_) bin_min_residual_ = std::min(bin_min_residual_, p.y - line_at(p.x));

  const double now = p.x + p.y;  // local seconds since the origin
  const double window = std::chrono::duration<double>(kWindow).count();
  while (size_ > 0 &&
         (size_ == kMaxPoints || now - (points_[first_].x + points_[first_].y) > window)) {
    first_ = (first_ + 1) % kMaxPoints;
    --size_;
  }
  points_[(first_ + size_) % kMaxPoints] = p;
  ++size_;
  ++added_;
}

void ClockRate::drop_before(std::uint64_t index) {
  const std::uint64_t oldest = added_ - size_;
  if (index <= oldest) return;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, index - oldest));
  first_ = (first_ + n) % kMaxPoints;
  size_ -= n;
}

void ClockRate::drop_from(std::uint64_t index) {
  if (index >= added_) return;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, added_ - index));
  size_ -= n;
  added_ -= n;
}

void ClockRate::close_bin() {
  // A line from a short span of points can be far enough off to put the
  // next points beyond kStep (2 s of 20 ms jitter have left it thousands
  // of ppm off): in the first window steps count once its points span
  // kRestartSpanSeconds. Before that a step would restart the window and
  // keep that wrong rate until the new one spans as much; left alone, the
  // refits over more points mend the line's own error. After a restart
  // they count at once: the new window may still hold a few points from
  // before the step, which only a further restart drops.
  if (error_ && (restarted_ || span_ >= kRestartSpanSeconds)) {
    const double residual = bin_min_residual_;
    above_ = residual > kStep ? above_ + 1 : 0;
    below_ = residual < -kStep ? below_ + 1 : 0;
    if (below_ == 1) {
      drop_from(bin_first_.back());  // an outlier until a second half second confirms it
      return;
    }
    if (below_ >= 2) {
      drop_before(bin_first_.back());
      below_ = 0;
      restarted_ = true;
    } else if (above_ >= kStepBins) {
      drop_before(bin_first_.front());
      above_ = 0;
      restarted_ = true;
    }
  }
  fit();
}

void ClockRate::fit() {
  if (size_ == 0) return;
  const std::uint64_t oldest = added_ - size_;
  const Point& first = point(oldest);
  const Point& last = point(added_ - 1);
  if (size_ == 1 || last.x <= first.x) {
    // No slope yet: the line keeps the one it had and passes through the
    // earliest point.
    if (have_line_) intercept_ = first.y - slope_ * first.x;
    return;
  }
  // The lower hull (Andrew's monotone chain; the points come in count
  // order), then its chord over the middle half of the span.
  std::size_t h = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const Point& p = point(oldest + i);
    while (h >= 2) {
      const Point& o = point(oldest + hull_[h - 2]);
      const Point& a = point(oldest + hull_[h - 1]);
      const double cross = (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x);
      if (cross > 0) break;
      --h;
    }
    hull_[h++] = static_cast<std::uint32_t>(i);
  }
  const double span = last.x - first.x;
  // The hull's height at x, on the edge that spans it.
  const auto hull_at = [&](double x) {
    std::size_t edge = 0;
    while (edge + 2 < h && point(oldest + hull_[edge + 1]).x < x) ++edge;
    const Point& a = point(oldest + hull_[edge]);
    const Point& b = point(oldest + hull_[edge + 1]);
    return b.x > a.x ? a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x) : a.y;
  };
  const double xa = first.x + span / 4;
  const double xb = first.x + 3 * span / 4;
  const double ya = hull_at(xa);
  slope_ = (hull_at(xb) - ya) / (xb - xa);
  intercept_ = ya - slope_ * xa;
  have_line_ = true;

  span_ = span;
  bool sure =
      restarted_ ? span >= kRestartSpanSeconds : error_.has_value() || span >= kSureSpanSeconds;
  if (!sure && !restarted_ && span >= kFirstSpanSeconds) {
    // The envelope's slope is off by about the points' mean lateness over
    // their number and span (its vertices are the least late of them);
    // four times that is a safe guess of the error.
    double lateness = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const Point& p = point(oldest + i);
      lateness += p.y - line_at(p.x);
    }
    lateness /= static_cast<double>(size_);
    sure = 4.0 * lateness / (static_cast<double>(size_) * span) < kFirstUncertainty;
  }
  // Local seconds per remote second are 1 + slope.
  if (sure) error_ = 1.0 / (1.0 + slope_) - 1.0;
}

}  // namespace quorvel
