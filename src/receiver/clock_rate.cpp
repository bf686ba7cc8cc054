#include "receiver/clock_rate.h"

#include <algorithm>
#include <limits>

namespace quorvel {
namespace {

// Once a step restarted the window, its new points replace the rate found
// before only when they span this much: a rate from one second of points
// is coarser than the old one is likely wrong.
constexpr double kRestartSpanSeconds = 10.0;

// Whether a, b, c turn right (clockwise), which three vertices of a lower
// hull in count order never do. Points in line stay vertices: on a clock
// without jitter every point is in line, and a hull of only the first and
// the last would be chained afresh from end to end each time the first
// leaves the window.
template <typename P>
bool turns_right(const P& a, const P& b, const P& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0;
}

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
  bool dropped = false;
  while (size_ > 0 &&
         (size_ == kMaxPoints || now - (points_[first_].x + points_[first_].y) > window)) {
    first_ = (first_ + 1) % kMaxPoints;
    --size_;
    dropped = true;
  }
  if (dropped) hull_after_front_drop();
  points_[(first_ + size_) % kMaxPoints] = p;
  ++size_;
  hull_push(added_++);
}

// Andrew's monotone chain, one point at a time: the points come in count
// order, and a vertex where the chain turns right is not on the hull.
void ClockRate::hull_push(std::uint64_t index) {
  const Point& p = point(index);
  while (hull_size_ >= 2 &&
         turns_right(point(hull(hull_size_ - 2)), point(hull(hull_size_ - 1)), p)) {
    --hull_size_;
  }
  hull_[(hull_first_ + hull_size_) % kMaxPoints] = index;
  ++hull_size_;
}

// Every vertex that a point dropped from the front leaves in place stays a
// vertex (it was extreme among more points), and so does each edge between
// two of them: only the stretch up to the first vertex that stays can gain
// vertices, and it alone is chained afresh. The newest point is always the
// hull's last vertex, so some vertex stays unless no point does.
void ClockRate::hull_after_front_drop() {
  const std::uint64_t oldest = added_ - size_;
  std::size_t gone = 0;
  while (gone < hull_size_ && hull(gone) < oldest) ++gone;
  if (gone == 0) return;
  if (gone == hull_size_) {
    hull_size_ = 0;
    return;
  }
  const std::uint64_t stays = hull(gone);
  std::size_t n = 0;
  for (std::uint64_t i = oldest; i <= stays; ++i) {
    while (n >= 2 && turns_right(point(scratch_[n - 2]), point(scratch_[n - 1]), point(i))) --n;
    scratch_[n++] = i;
  }
  // The stretch ends at the vertex that stays: it replaces that vertex and
  // the ones before it.
  hull_first_ = (hull_first_ + gone + 1) % kMaxPoints;
  hull_size_ -= gone + 1;
  for (std::size_t j = n; j-- > 0;) {
    hull_first_ = (hull_first_ + kMaxPoints - 1) % kMaxPoints;
    hull_[hull_first_] = scratch_[j];
    ++hull_size_;
  }
}

// The same from the back: the vertices before the dropped points stay, and
// the chain goes on from the last of them over the points after it.
void ClockRate::hull_after_back_drop() {
  while (hull_size_ > 0 && hull(hull_size_ - 1) >= added_) --hull_size_;
  const std::uint64_t from = hull_size_ > 0 ? hull(hull_size_ - 1) + 1 : added_ - size_;
  for (std::uint64_t i = from; i < added_; ++i) hull_push(i);
}

void ClockRate::drop_before(std::uint64_t index) {
  const std::uint64_t oldest = added_ - size_;
  if (index <= oldest) return;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, index - oldest));
  first_ = (first_ + n) % kMaxPoints;
  size_ -= n;
  hull_after_front_drop();
}

void ClockRate::drop_from(std::uint64_t index) {
  if (index >= added_) return;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, added_ - index));
  size_ -= n;
  added_ -= n;
  hull_after_back_drop();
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
  // The lower hull's chord over the middle half of the span.
  const std::size_t h = hull_size_;
  const double span = last.x - first.x;
  // The hull's height at x, on the edge that spans it.
  const auto hull_at = [&](double x) {
    // The first edge whose end is not left of x (the last edge at most),
    // by bisection: points in line keep the hull as long as the window.
    std::size_t edge = 0;
    for (std::size_t end = h - 2; edge < end;) {
      const std::size_t mid = (edge + end) / 2;
      if (point(hull(mid + 1)).x < x) {
        edge = mid + 1;
      } else {
        end = mid;
      }
    }
    const Point& a = point(hull(edge));
    const Point& b = point(hull(edge + 1));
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
  // Local seconds per remote second are 1 + slope.
  const double rate = 1.0 / (1.0 + slope_) - 1.0;
  if (!sure && !restarted_ && span >= kFirstSpanSeconds) {
    // The envelope's slope is off in proportion to the points' mean
    // lateness over their number and span (its vertices are the least late
    // of them): over 2000 paths of 20 ms of uniform jitter the chord's error
    // had a root mean square of 10 to 12 times that, from spans of 0.6 s
    // (5500 ppm) to 10 s (24 ppm).
    double lateness = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const Point& p = point(oldest + i);
      lateness += p.y - line_at(p.x);
    }
    lateness /= static_cast<double>(size_);
    provisional_ = rate;
    provisional_rms_ = 12.0 * lateness / (static_cast<double>(size_) * span);
    sure = provisional_rms_ < kFirstUncertainty;
  }
  if (sure) error_ = rate;
}

}  // namespace quorvel
