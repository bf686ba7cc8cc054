#include "receiver/drift_controller.h"

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// The measurements. The sender's clock runs at (1 + s) times its nominal
// rate and the device's at (1 + d), both against the monotonic clock and
// both found by ClockRate from timing alone: a stall of the machine makes
// packets late and callbacks late, which moves neither envelope. The
// converter must then take (1 + s) / (1 + d) times the nominal input per
// output: that ratio, less one, is the correction's main part and the drift
// reported, as PipeWire's DLL and zita-ajbridge take rates from timestamps
// rather than from a queue's level.
//
// The start. The first packets' mean offset (arrival less the sender's
// position) says when a sample is due to be heard for the depth's mean to
// be the target; the buffer starts playback then, behind as much silence
// as that takes (PlayoutBuffer::start_at). The mean rather than the
// earliest arrival, since the depth is a mean too: on 20 ms of uniform
// jitter the three or four packets before the start leave it some 3 ms
// (rms) off the target. The queue may then be short of the target by what the
// next packet brings, not by more: a sender that paused after its first
// packets starts as after running dry.
//
// The depth. Each reading is taken right after a packet's push and counts
// the device's buffer (PlayoutBuffer::depth, interpolated between the
// device's requests), so the device's request size leaves no sawtooth in
// it; half a packet is taken off, since right after a push the queue holds
// that much more than on average until the next. So the mean over a second
// is the delay heard, the figure the user set, and it drives the trim.
// The first rates arrive within a second or two of the start; a new rate
// applies at once rather than at the end of the second.
//
// The trim. The queue's error e (seconds above the setpoint) moves as
// de/dt = (true ratio - correction); with the correction = ratio + Kp*e +
// integral, an estimate off by x leaves de/dt = x - Kp*e: a first-order loop
// of time constant 1/Kp that settles at e = x / Kp, and an integral that
// takes x over at a rate of Ki so that e goes to 0.
//  - Kp = 0.05/s (a 20 s time constant, 0.008 Hz, PipeWire's DLL sits at
//    0.016-0.128 Hz with far better readings): a second's mean that
//    jitter moves by 1 ms moves the correction by 50 ppm, a pitch change of
//    a tenth of a cent, and an estimate off by 20 ppm leaves 0.4 ms.
//  - kFastGain = 0.3/s more on all of e for the first kFastSeconds (the
//    trim then within kStartTrim), and
//    after them on the part beyond kFastBand: what the start cost (a phone
//    4500 ppm off moves the queue by 4.5 ms a second until its rate is
//    known) and later what no jitter explains drain within seconds, while
//    a second's mean that noise moves stays under the band and moves the
//    pitch no more than the slow gain lets it. The loop acts once a second
//    on a second's mean, about a second of delay: 0.35 * 1 s keeps it
//    damped.
//  - Ki = 0.0006/s^2 with it: wn = 0.024 rad/s and damping 1.0, and the
//    integral takes the error clamped to kIntegralBand: a step of the queue
//    (a stall the device played through with silence of its own, a burst
//    after a network stall) is drained by the proportional part alone and
//    does not wind the drift estimate up.
// The correction stays within ±kMaxCorrection.
//
// Before the sender's rate is sure. On 20 ms of jitter that takes some 1.7
// s, and meanwhile a phone 4500 ppm off moves the queue by 4.5 ms a second,
// which the 500 ppm the bound then leaves take 9 s to win back: given its
// exact rate from 1.6 s on, 11 of 100 such paths hold the depth within 3 ms
// from 10 s, from 1 s on 76. So the envelope's rate counts from its first
// half second, shrunk by its likely error s (ClockRate::provisional_rms) to
// r (1 - (kProvisionalDoubt s / r)^2), and nothing while |r| is within
// kProvisionalDoubt s: a phone near its nominal rate mostly gets nothing
// of it, one far off most of its rate within about a second. Over 100 such
// paths (BM_PlayoutSettledShare) phones 4500 ppm fast and slow settle from
// 10 s in 53 and 48, against 22 and 13 without; the worst pitch error in a
// steady phone's first 10 s grows a little, to 2171 ppm from 1858 in the
// tenth of the paths that stray most, and its median to 1203 from 1169.
constexpr double kProvisionalDoubt = 2.0;
constexpr double kMostSenderError = 0.1;
constexpr auto kUpdate = std::chrono::seconds(1);
constexpr double kDeviceSpanSeconds = 10.0;
constexpr double kMostDeviceError = 0.001;
// In its first seconds the loop is still finding the rates.
constexpr std::size_t kFastSeconds = 8;
constexpr double kFastGain = 0.3;
constexpr double kFastBand = 0.006;
// Meanwhile the trim on what the start left (the first sample is timed to
// the target, but the first packets' jitter and the sender's clock until
// its rate is known move the queue by a few ms) stays within kStartTrim: it
// drains within seconds without a pitch glide a short recording would
// hear, 1.5 Hz at 1 kHz. What lies beyond kStartBand (a stall's surplus)
// drains at the full gain.
constexpr double kStartTrim = 0.0015;
constexpr double kStartBand = 0.020;
constexpr double kSteadyGain = 0.05;
constexpr double kIntegralGain = 0.0006;
constexpr double kIntegralBand = 0.002;

// The part of `error` beyond ±band.
double beyond(double error, double band) {
  return error - std::clamp(error, -band, band);
}

// Where the loop steers. Held at the target, the queue just after a packet
// is the target, and just before the next one a packet less: jitter or one
// lost packet (its concealment comes with the next) then run it dry. So
// each time it runs dry the setpoint rises by kRaise, up to kMostRaised
// times the target (half way to the cut-back limit), and sinks back by
// kLowerPerUpdate each second: a network that keeps running the queue dry
// holds it where it no longer does, one that calmed down gets the target
// back within minutes. Chosen with the hour figures of the playout
// simulation (bench/playout_hours_bench.cpp).
constexpr double kRaise = 0.010;
constexpr double kMostRaised = 2.0;
constexpr double kLowerPerUpdate = 0.00004;

}  // namespace

DriftController::DriftController(std::size_t target_samples, std::uint32_t output_rate,
                                 double input_rate)
    : target_(static_cast<double>(target_samples)),
      rate_(output_rate > 0 ? output_rate : 1),
      setpoint_(target_),
      input_rate_(input_rate > 0 ? input_rate : 1),
      sender_(input_rate),
      device_(rate_) {}

void DriftController::restart_sender(double input_rate) {
  input_rate_ = input_rate > 0 ? input_rate : 1;
  sender_.restart(input_rate);
  offset_sum_ = 0.0;  // the first start, if still ahead, is timed afresh too
  arrivals_ = 0;
}

void DriftController::time_start(PlayoutBuffer& buffer, const PlayoutBuffer::Snapshot& seen,
                                 double sent, std::size_t packet, TimePoint now) {
  if (arrivals_ == 0) first_arrival_ = now;
  const double x = sent / input_rate_;
  offset_sum_ += std::chrono::duration<double>(now - first_arrival_).count() - x;
  ++arrivals_;
  // The depth's mean after each later packet is when its newest sample is
  // heard, less its arrival, less half a packet (see the depth above); for
  // that mean to be the target, the sender's position x is heard at
  // (the arrivals' mean offset) + x + target + half a packet, and the
  // queue's oldest sample lies `queued` output samples before the newest.
  const double offset = offset_sum_ / static_cast<double>(arrivals_);
  const double heard = offset + x + (target_ - static_cast<double>(seen.queued)) / rate_ +
                       static_cast<double>(packet) / input_rate_ / 2;
  buffer.start_at(first_arrival_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(heard)),
                  static_cast<std::size_t>(static_cast<double>(packet) * rate_ / input_rate_));
}

bool DriftController::follow(PlayoutBuffer& buffer, double sent, std::size_t packet,
                             TimePoint now) {
  sender_.add(sent, now);
  const PlayoutBuffer::Snapshot seen = buffer.snapshot(now);
  // The device's first fills are left out: a sound server's latency figure
  // settles over them, and the position would read it as a rate.
  if (const PlayoutBuffer::DevicePosition& device = seen.device;
      device.fills != device_fills_ && device.fills > PlayoutBuffer::kSettlingFills) {
    device_fills_ = device.fills;
    device_.add(device.played, device.at);
  }
  const PlayoutBuffer::Counts& counts = seen.counts;
  if (counts.underruns != seen_.underruns || counts.cutbacks != seen_.cutbacks ||
      counts.device_gaps != seen_.device_gaps) {
    // In its first seconds the loop is still finding the drift: a queue
    // run dry then says nothing about the network.
    // Nor does one that the device's own gap explains: the whole machine
    // stopped, the network did nothing.
    if (counts.underruns != seen_.underruns && counts.device_gaps == seen_.device_gaps &&
        seconds_ >= kFastSeconds) {
      setpoint_ = std::min(setpoint_ + kRaise * rate_, kMostRaised * target_);
    }
    seen_ = counts;
    gathering_ = false;  // what was measured no longer describes the queue
    return false;
  }
  if (seen.buffering) {
    if (!seen.started) time_start(buffer, seen, sent, packet, now);
    return false;
  }

  // A new rate applies at once, not at the end of the second: at 4500 ppm
  // every second without it costs 4.5 ms of depth that the correction's
  // bound leaves little room to win back.
  bool changed = false;
  if (const double ratio = current_ratio(); ratio != ratio_) {
    correction_ = std::clamp(ratio + trimmed_, -kMaxCorrection, kMaxCorrection);
    ratio_ = ratio;
    changed = true;
  }
  if (!gathering_) {
    gathering_ = true;
    window_start_ = now;
    sum_ = 0.0;
    readings_ = 0;
  }
  // Right after a push the queue holds the whole packet, half a packet
  // more than it holds on average until the next.
  sum_ += seen.depth - static_cast<double>(packet) * rate_ / input_rate_ / 2;
  ++readings_;
  if (now - window_start_ < kUpdate) return changed;
  gathering_ = false;
  const double mean = sum_ / static_cast<double>(readings_);
  depth_ms_ = mean * 1000.0 / rate_;
  update((mean - setpoint_) / rate_);
  return true;
}

double DriftController::current_ratio() const {
  // The device's clock is a sound server's or a card's, within some hundred
  // ppm of the monotonic clock: its rate counts once its points span enough
  // to be that exact, since one off by more would do worse than none.
  // One further off than any such clock is a misreading (the server's
  // figures through a stall of its own), and is left out as well.
  double device =
      device_.span_seconds() >= kDeviceSpanSeconds ? device_.error().value_or(0.0) : 0.0;
  if (std::fabs(device) > kMostDeviceError) device = 0.0;
  return (1.0 + sender_error()) / (1.0 + device) - 1.0;
}

double DriftController::sender_error() const {
  // A rate kMostSenderError off is no phone's clock but a step in the
  // path's delay that the envelope took for one (a phone that paused for a
  // second or more in its first seconds and numbered on): it counts as
  // none, as a device's misreading does. The bound lies far beyond what a
  // first half second's jitter makes of a true rate (some 7000 ppm rms).
  const auto plausible = [](double error) {
    return std::fabs(error) <= kMostSenderError ? error : 0.0;
  };
  if (const auto sure = sender_.error()) return plausible(*sure);
  const auto estimate = sender_.provisional();
  if (!estimate) return 0.0;
  const double doubt = kProvisionalDoubt * sender_.provisional_rms();
  return plausible(*estimate) * std::max(0.0, 1.0 - doubt * doubt / (*estimate * *estimate));
}

void DriftController::update(double error) {
  setpoint_ = std::max(target_, setpoint_ - kLowerPerUpdate * rate_);
  ++seconds_;
  integral_ += kIntegralGain * std::clamp(error, -kIntegralBand, kIntegralBand);
  integral_ = std::clamp(integral_, -kMaxCorrection, kMaxCorrection);
  double trim = kSteadyGain * error;
  if (seconds_ <= kFastSeconds) {
    const double over = beyond(error, kStartBand);
    trim =
        std::clamp(trim + kFastGain * (error - over), -kStartTrim, kStartTrim) + kFastGain * over;
  } else {
    trim += kFastGain * beyond(error, kFastBand);
  }
  trimmed_ = integral_ + trim;
  correction_ = std::clamp(ratio_ + trimmed_, -kMaxCorrection, kMaxCorrection);
}

}  // namespace quorvel
