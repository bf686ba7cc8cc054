#include "receiver/drift_controller.h"

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// The loop. The plant is an integrator: with the sender's clock off by d and
// the correction c, the queue's error e (seconds of audio above the target)
// moves as de/dt = d - c. A PI controller, c = Kp*e + Ki*integral(e), turns
// that into e'' + Kp*e' + Ki*e = 0: a second-order loop of natural frequency
// wn = sqrt(Ki) and damping Kp / (2*wn), with no steady-state error, and an
// integral that converges to d itself (which is why it is reported as the
// drift). Both gains are chosen critically damped (Kp = 2*wn, Ki = wn^2).
//
// Bandwidth. The loop runs once a second on the mean of the second's
// readings, which amounts to about a second of delay; that costs wn * 1 s of
// phase at crossover, so wn must stay well below 1 rad/s.
//  - Steady: wn = 0.07 rad/s (0.011 Hz, near the low end of PipeWire's
//    0.016-0.128 Hz). 20 ms of jitter moves a second's mean by about 1 ms;
//    at this bandwidth that moves the drift estimate by 5 ppm (Ki * 1 ms),
//    and the estimate tracks a slow clock ramp with a lag of 2 / wn seconds
//    times the ramp (under 10 ppm for a phone warming up).
//  - The first kFastUpdates seconds: wn = 0.25 rad/s (0.04 Hz, some 45
//    degrees of phase margin with the second of delay), so that a phone
//    2000 ppm off takes the queue at most a few milliseconds from the target
//    before the integral has found the drift.
// Chosen by running the playout simulation (tests/unit) at 0, ±500 and
// ±2000 ppm, 20 ms of jitter and device buffers of 441, 480 and 1024 frames
// against the alternatives (0.15-0.3 fast, 0.05-0.1 steady): these settle
// the queue within ±5 ms in 10 s (±500 ppm) and 30 s (±2000 ppm) and leave
// the drift estimate within 10 ppm.
//
// Limits. The correction stays within ±kMaxCorrection and changes by at most
// kSlew per second (1000 ppm/s, a pitch glide under two cents a second,
// inaudible). The integral takes the error clamped to ±kIntegralBand: a burst
// that leaves 100 ms too much queued is one event, not a drift, and must not
// wind the drift estimate up. Nor does the integral grow while the correction
// is at its bound in the same direction, nor after a refill or cut-back until
// the proportional part has brought the queue back within half that band,
// or for kQuietAfterEvent seconds at most: on its own the proportional part
// leaves a drift of d an error of d / Kp (7 ms at 1000 ppm once steady), so
// waiting for the band alone could hold the integral forever.
//
// Lead and braking. The slew limit makes the correction lag what the loop
// asks for: a run that starts 20 ms too deep (a sound server's first
// buffer) climbs to 0.4 % over four seconds and needs as long to come back,
// by which time a slow phone's queue had overshot to 11 ms under the
// target, near running dry. So the proportional part acts on the error
// expected kHorizon on, after the correction now in force (beyond the
// drift) has drained it, and never asks for more than can still be slewed
// back to the drift before the error is gone (braking_bound). And the run's
// first seconds count as after a refill, so the integral does not take that
// start for a drift. Together: 5-6 ms of overshoot. Once settled the
// correction is the drift and neither the lead nor the bound acts (the
// bound exceeds the proportional part below 2 ms of error at the fast gain,
// below 100 ms at the steady one).
constexpr auto kUpdate = std::chrono::seconds(1);
constexpr std::size_t kFastUpdates = 20;
constexpr double kFastWn = 0.25;
constexpr double kSteadyWn = 0.07;
constexpr double kIntegralBand = 0.010;
constexpr double kSlew = 0.001;
constexpr double kHorizon = 1.0;
constexpr std::size_t kQuietAfterEvent = 5;
// A second's mean that moves this far from the last one's is a step, not
// drift (which moves it by 2 ms a second at 2000 ppm, jitter by about 1 ms):
// a sound server that played silence while a stall of the machine starved
// its stream leaves the queue higher by the stall. Left to the integral it
// read as drift and the queue then sank 5-7 ms under the target for half a
// minute; the integral rests until the proportional part has drained it.
constexpr double kStep = 0.008;
constexpr std::size_t kQuietAfterStep = 20;

// Where the loop steers. Held at the target, the queue just after a packet
// is the target, and just before the next one a packet less: 20 ms of
// jitter or one lost packet (its concealment comes with the next) then run
// it dry. So each time it runs dry the setpoint rises by kRaise, up to
// kMostRaised times the target (half way to the cut-back limit), and sinks
// back by kLowerPerUpdate each second: a network that keeps running the
// queue dry holds it where it no longer does, one that calmed down gets
// the target back within minutes. Chosen with the hour figures of the
// playout simulation (bench/playout_hours_bench.cpp).
constexpr double kRaise = 0.010;
constexpr double kMostRaised = 2.0;
constexpr double kLowerPerUpdate = 0.00005;

// The largest correction (beyond the drift) that can still be brought back
// to the drift, at kSlew per second, by the time it has drained an error of
// `error` seconds: held for kHorizon plus the half second by which the
// readings' mean lags, then lowered step by step, it drains
// c * (kHorizon + 0.5) + c^2 / (2 * kSlew).
double braking_bound(double error) {
  const double lead = kHorizon + 0.5;
  return kSlew * (std::sqrt(lead * lead + 2.0 * error / kSlew) - lead);
}

}  // namespace

DriftController::DriftController(std::size_t target_samples, std::uint32_t rate)
    : target_(static_cast<double>(target_samples)),
      rate_(rate > 0 ? rate : 1),
      setpoint_(target_),
      // A run starts as after a refill: how far the first buffers leave the
      // queue from the target depends on the sound server, not the drift.
      quiet_updates_(kQuietAfterEvent) {}

bool DriftController::observe(std::size_t depth_samples, TimePoint now) {
  if (!gathering_) {
    gathering_ = true;
    window_start_ = now;
    sum_ = 0.0;
    readings_ = 0;
  }
  sum_ += static_cast<double>(depth_samples);
  ++readings_;
  if (now - window_start_ < kUpdate) return false;
  const double mean = sum_ / static_cast<double>(readings_);
  gathering_ = false;
  const double mean_ms = mean * 1000.0 / rate_;
  // depth_ms_ still holds the last second's mean, once there was one.
  if (seconds_ > 0 && std::fabs(mean_ms - depth_ms_) >= kStep * 1000.0) {
    quiet_updates_ = std::max(quiet_updates_, kQuietAfterStep);
  }
  depth_ms_ = mean_ms;
  update((mean - setpoint_) / rate_);
  return true;
}

bool DriftController::follow(const PlayoutBuffer& buffer, TimePoint now) {
  const PlayoutBuffer::Counts counts = buffer.counts();
  if (counts.underruns != seen_.underruns || counts.cutbacks != seen_.cutbacks) {
    // In its first seconds the loop is still finding the drift: a queue
    // run dry then says nothing about the network.
    if (counts.underruns != seen_.underruns && seconds_ >= kFastUpdates) {
      setpoint_ = std::min(setpoint_ + kRaise * rate_, kMostRaised * target_);
    }
    seen_ = counts;
    disturbed();
    return false;
  }
  if (buffer.buffering()) return false;
  return observe(buffer.queued(), now);
}

double DriftController::drift_ppm() const {
  return (integral_ - (lowering_ ? kLowerPerUpdate : 0.0)) * 1e6;
}

void DriftController::disturbed() {
  gathering_ = false;
  quiet_updates_ = kQuietAfterEvent;
}

void DriftController::update(double error) {
  // While the setpoint sinks the loop drains the queue that much faster,
  // and its integral carries the slope on top of the drift.
  lowering_ = setpoint_ > target_;
  setpoint_ = std::max(target_, setpoint_ - kLowerPerUpdate * rate_);
  ++seconds_;
  const double wn = updates_ < kFastUpdates ? kFastWn : kSteadyWn;
  const double kp = 2.0 * wn;
  const double ki = wn * wn;
  const double step = ki * std::clamp(error, -kIntegralBand, kIntegralBand);
  const double wanted = kp * error + integral_ + step;
  // Integrate only what the correction's bound lets it follow, and not while
  // the queue still shows the aftermath of a refill or cut-back.
  const bool held =
      (wanted > kMaxCorrection && step > 0.0) || (wanted < -kMaxCorrection && step < 0.0);
  if (quiet_updates_ > 0 && std::fabs(error) > kIntegralBand / 2) {
    --quiet_updates_;
  } else if (!held) {
    quiet_updates_ = 0;
    integral_ = std::clamp(integral_ + step, -kMaxCorrection, kMaxCorrection);
    // The first seconds count from when the loop can follow: a run whose
    // queue starts well off the target (a sound server that took a whole
    // buffer of silence before the first packet) first spends seconds at
    // the bound, and the drift would then be left to the slow loop.
    ++updates_;
  }
  // The proportional part acts on the error expected a second on, when the
  // correction applied now has had its effect.
  const double expected = error - (correction_ - integral_) * kHorizon;
  const double brake = braking_bound(std::fabs(error));
  const double proportional = std::clamp(kp * expected, -brake, brake);
  const double bounded = std::clamp(proportional + integral_, -kMaxCorrection, kMaxCorrection);
  correction_ = std::clamp(bounded, correction_ - kSlew, correction_ + kSlew);
}

}  // namespace quorvel
