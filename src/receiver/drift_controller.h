// Steers the playout buffer's depth to its target by a small correction of
// the rate converter's ratio, so that the sender's and the sound card's
// clocks may differ without the buffer ever filling to its cut-back limit or
// running dry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "receiver/playout_buffer.h"

namespace quorvel {

// Fed one depth reading per pushed block: the samples queued right after the
// push. Taken at that moment the reading carries no packet sawtooth (between
// arrivals the queue only drains, and the next push restores it), so the mean
// over a second is the depth the clocks and the network leave. Once a second
// that mean moves a PI loop whose output is the converter's correction and
// whose integral is the estimated drift between the two clocks.
//
// Single-threaded (the run's worker); allocates nothing. Times are the run's
// monotonic clock; depths are samples at the output rate.
class DriftController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The correction never exceeds this either way: 5000 ppm, ten times the
  // worst clock a phone has, and a pitch change of 9 cents nobody hears.
  static constexpr double kMaxCorrection = 0.005;

  DriftController(std::size_t target_samples, std::uint32_t rate);

  // Adds one reading; returns true when it completed a second and the
  // correction changed.
  bool observe(std::size_t depth_samples, TimePoint now);

  // The buffer refilled after running dry or cut itself back: what was
  // measured before no longer describes the queue, so the second being
  // gathered is dropped. The drift estimate stays; it is not the queue's.
  void disturbed();

  // The usual way in: called after each push of a packet's audio. A refill
  // or cut-back since the last call disturbs the loop; while the buffer
  // holds playback back there is no depth to steer; otherwise the queued
  // depth is a reading. Returns true when the correction changed.
  bool follow(const PlayoutBuffer& buffer, TimePoint now);

  // Consume (1 + correction) times the nominal input per output.
  double correction() const { return correction_; }
  // The estimated sender-clock error relative to the card's, in ppm
  // (positive: the sender is fast).
  double drift_ppm() const;
  // The last second's mean depth in milliseconds (0 before the first).
  double depth_ms() const { return depth_ms_; }
  // The depth the loop steers to, in milliseconds: the target, raised for a
  // while after the queue ran dry.
  double setpoint_ms() const { return setpoint_ * 1000.0 / rate_; }

 private:
  void update(double error_seconds);

  const double target_;
  const double rate_;
  double setpoint_;
  bool lowering_ = false;
  bool gathering_ = false;
  TimePoint window_start_{};
  double sum_ = 0.0;
  std::size_t readings_ = 0;
  std::size_t updates_ = 0;  // those in which the integral could follow
  std::size_t seconds_ = 0;  // all of them
  std::size_t quiet_updates_;
  double integral_ = 0.0;
  double correction_ = 0.0;
  double depth_ms_ = 0.0;
  PlayoutBuffer::Counts seen_{};
};

}  // namespace quorvel
