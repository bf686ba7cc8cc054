// Sets the rate converter's small correction so that the sender's and the
// sound card's clocks may differ without the playout buffer's depth moving:
// the buffer neither fills to its cut-back limit nor runs dry, and the delay
// heard stays the one the user set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "receiver/clock_rate.h"
#include "receiver/playout_buffer.h"

namespace quorvel {

// Two measurements make the correction. The clocks' rates come from timing:
// the sender's from its packets' arrival (ClockRate over the samples its
// sequence numbers stand for), the device's from its played position
// (PlayoutBuffer::Snapshot::device); their ratio is what the converter must
// take. A slow loop on the depth (the queue plus what the device holds,
// PlayoutBuffer::Snapshot::depth) trims what that leaves, and returns the
// depth to its setpoint after an event that moved it.
//
// Single-threaded (the run's worker); allocates nothing. Times are the run's
// monotonic clock; depths are samples at the output rate.
class DriftController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The correction never exceeds this either way: 5000 ppm, ten times the
  // worst clock a phone has, and a pitch change of 9 cents nobody hears.
  static constexpr double kMaxCorrection = 0.005;

  // `input_rate`: the sender's nominal rate in Hz (48000 for Opus).
  DriftController(std::size_t target_samples, std::uint32_t output_rate, double input_rate);

  // Called after each push of a packet's audio. `sent` is the sender's
  // position at the packet's end (input samples since its first packet, by
  // the sequence numbers, lost packets included), `packet` the packet's
  // own input samples, `now` its arrival.
  // Until playback first starts, times that start (PlayoutBuffer::start_at).
  // Returns true when the correction changed (once a second, and when a
  // clock's rate changed).
  bool follow(PlayoutBuffer& buffer, double sent, std::size_t packet, TimePoint now);

  // The sender's positions change meaning (PCM's rate became known, or the
  // packets' length changed): its clock is measured afresh.
  void restart_sender(double input_rate);

  // Consume (1 + correction) times the nominal input per output.
  double correction() const { return correction_; }
  // The estimated sender-clock error relative to the card's, in ppm
  // (positive: the sender is fast): the clocks' ratio as timed. The trim
  // is left out, since besides what timing missed it carries the setpoint's
  // slow return after a raise.
  double drift_ppm() const { return ratio_ * 1e6; }
  // The last second's mean depth in milliseconds (0 before the first).
  double depth_ms() const { return depth_ms_; }
  // How many seconds' means the loop has acted on.
  std::size_t updates() const { return seconds_; }
  // The depth the loop steers to, in milliseconds: the target, raised for a
  // while after the queue ran dry.
  double setpoint_ms() const { return setpoint_ * 1000.0 / rate_; }

 private:
  void update(double error_seconds);
  void time_start(PlayoutBuffer& buffer, const PlayoutBuffer::Snapshot& seen, double sent,
                  std::size_t packet, TimePoint now);
  double current_ratio() const;
  double sender_error() const;

  const double target_;
  const double rate_;
  double setpoint_;
  double input_rate_;
  ClockRate sender_;
  ClockRate device_;
  std::uint64_t device_fills_ = 0;
  bool gathering_ = false;
  TimePoint window_start_{};
  double sum_ = 0.0;
  std::size_t readings_ = 0;
  std::size_t seconds_ = 0;
  double ratio_ = 0.0;
  double integral_ = 0.0;
  // The loop's part of the correction (integral and trim), kept apart from
  // the bound: a new rate moves the correction from where the loop put it,
  // not from where the bound held it.
  double trimmed_ = 0.0;
  double correction_ = 0.0;
  double depth_ms_ = 0.0;
  PlayoutBuffer::Counts seen_{};
  // The first start's arrivals: their offsets' sum (local seconds less the
  // sender's, from the first) and count.
  TimePoint first_arrival_{};
  double offset_sum_ = 0.0;
  std::size_t arrivals_ = 0;
};

}  // namespace quorvel
