// How fast a remote clock runs against the local monotonic clock, measured
// from the times at which its counts were seen: the phone's samples by
// their packets' arrival, the device's frames by its played position.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel {

// Each point says that `count` units of the remote clock had passed when the
// local clock read `at`. A point is never early, only late: a packet cannot
// arrive before it was sent, but it can sit in a network queue or behind a
// stalled thread. So the remote clock's line is the lower envelope of the
// points (time against count), not a fit through all of them; late points,
// however late and however many, cannot bend it.
//
// The envelope is the points' lower convex hull, whose vertices are the
// least late points of all. Its slope is the chord of the hull between a
// quarter and three quarters of the points' span: the edge over the mean
// count alone (the line of least area above it, the linear program of
// one-way-delay skew estimation) may join two vertices a few packets
// apart. With 20 ms of uniform jitter and 0.5 % loss on 50 packets a
// second (200 seeds) the edge's slope strayed up to 100 ppm at 10 s and 16
// at 30 s, the chord's, half the span long, 79 and 9 (root mean squares
// 28 and 24 ppm at 10 s). Between its ends the chord may pass above a hull
// vertex by a fraction of the jitter, far less than a step (kStep) takes.
// The points of the last 30 s make it: a clock whose rate wanders (a phone
// warming up) is followed with half that span's lag, and 30 s of points
// still pin the slope to a few ppm.
//
// A path whose delay changes for good (a step) would leave the envelope
// bridging the old and the new points at a wrong slope, so a step restarts
// the window from the new points: kStepBins half seconds (kBin) in a row
// whose earliest point lies above the line by more than kStep, or two
// below it (points under the envelope break the rule that points are never
// early: the first such half second is set aside as an outlier). While the
// restarted window spans less than 10 s the rate found before the step is kept.
//
// Single-threaded; allocates nothing.
class ClockRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::milliseconds kBin{500};
  static constexpr std::chrono::seconds kWindow{30};
  // Points kept: the window of 20 ms packets or of 10 ms callbacks at most; more
  // frequent points make the window shorter.
  static constexpr std::size_t kMaxPoints = 4096;
  // The first rate is given once the points span kFirstSpanSeconds and
  // its likely error (root mean square, see provisional_rms) is below
  // kFirstUncertainty, or once they span kSureSpanSeconds: at once on a
  // quiet path, later on a jittery one.
  static constexpr double kFirstSpanSeconds = 0.5;
  static constexpr double kFirstUncertainty = 0.0009;
  static constexpr double kSureSpanSeconds = 2.0;
  static constexpr double kStep = 0.005;
  static constexpr std::size_t kStepBins = 3;

  // `nominal` counts per second of the remote clock, when it runs right.
  explicit ClockRate(double nominal);

  // Adds one point. Counts never go down (a point whose count does is
  // ignored); times never go back.
  void add(double count, TimePoint at);

  // The remote clock's rate relative to its nominal rate, minus one
  // (+0.001: 1000 ppm fast), once there is one (see kFirstSpanSeconds).
  std::optional<double> error() const { return error_; }

  // Until error() gives one, from kFirstSpanSeconds on: the envelope's rate
  // so far, and the likely root mean square of its error, which is far
  // larger on a jittery path. Nothing once error() gives a rate.
  std::optional<double> provisional() const { return error_ ? std::nullopt : provisional_; }
  double provisional_rms() const { return provisional_rms_; }

  // The remote seconds the kept points span.
  double span_seconds() const { return span_; }

  // Forgets every point and the rate: the remote clock's counts changed
  // meaning (a new nominal rate or a new stream).
  void restart(double nominal);

 private:
  struct Point {
    double x;  // seconds of the remote clock since the origin (count / nominal)
    double y;  // local seconds since the origin, less x: the point's offset
  };
  Point to_point(double count, TimePoint at) const;
  void close_bin();
  void fit();
  // The lower hull is kept as points come and go rather than found afresh
  // at each fit: a fit then costs the hull's few vertices, not the window's
  // 1500 points, which on the receive path was a fifth of what the drift
  // compensation adds to a packet.
  void hull_push(std::uint64_t index);
  void hull_after_front_drop();
  void hull_after_back_drop();
  std::uint64_t hull(std::size_t i) const { return hull_[(hull_first_ + i) % kMaxPoints]; }
  // Forgets the points before the absolute index `index`, or from it on.
  void drop_before(std::uint64_t index);
  void drop_from(std::uint64_t index);
  const Point& point(std::uint64_t index) const {
    return points_[(first_ + static_cast<std::size_t>(index - (added_ - size_))) % kMaxPoints];
  }
  double line_at(double x) const { return intercept_ + slope_ * x; }

  double nominal_;
  bool started_ = false;
  TimePoint origin_time_{};
  double origin_count_ = 0;
  double last_count_ = 0;
  // The points, oldest first, in a ring; `added_` counts every point ever
  // kept, so that a point has an absolute index.
  std::array<Point, kMaxPoints> points_{};
  std::size_t first_ = 0;
  std::size_t size_ = 0;
  std::uint64_t added_ = 0;
  // The half second being gathered: where it began, its least residual.
  bool gathering_ = false;
  TimePoint bin_start_{};
  double bin_min_residual_ = 0;
  // The absolute index of the first point of each of the last kStepBins
  // half seconds (the newest last).
  std::array<std::uint64_t, kStepBins> bin_first_{};
  std::size_t above_ = 0;   // consecutive bins above the line by kStep
  std::size_t below_ = 0;   // consecutive bins below it by kStep
  bool restarted_ = false;  // a step restarted the window
  // The lower hull's vertices by absolute index, oldest first, in a ring.
  std::array<std::uint64_t, kMaxPoints> hull_{};
  std::size_t hull_first_ = 0;
  std::size_t hull_size_ = 0;
  std::array<std::uint64_t, kMaxPoints> scratch_{};  // hull_after_front_drop()'s
  bool have_line_ = false;
  double slope_ = 0;
  double intercept_ = 0;
  std::optional<double> error_;
  std::optional<double> provisional_;
  double provisional_rms_ = 0;
  double span_ = 0;
};

}  // namespace quorvel
