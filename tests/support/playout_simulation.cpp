/*
 * Steps through a playout as two streams of timed events, packet arrivals from a priority queue
 * and device callbacks at a fixed period, taking whichever comes first. A packet passes the
 * sequence check, stands in for a short gap before it, and goes through the counting converter
 * into the buffer. The controller then reads the buffer's depth, and its correction sets the
 * converter's step for the packets after it. The samples are all zeros, because only their number
 * matters here. One seeded generator is drawn from in send order, so the seed fixes the run.
 */
#include "support/playout_simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "receiver/drift_controller.h"
#include "receiver/playout_buffer.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPacketSeconds = 0.020;
// Has to agree with kPacketSeconds: 0.020 s * 48000 = 960.
constexpr std::size_t kPacketSamples = 960;  // 20 ms at 48 kHz
// Steps of 2..9 are concealed, as the frame decoder does.
constexpr std::uint32_t kMaxConcealed = 8;

// The converter's output count: one output per (in/out) * (1 + c) inputs.
class CountingConverter {
 public:
  CountingConverter(double in_rate, double out_rate) : nominal_(in_rate / out_rate) {}
  void set_correction(double c) { step_ = nominal_ * (1.0 + c); }
  // Counts the outputs whose position falls inside the input held so far. With a step of 1.001,
  // 960 inputs give 960 outputs and leave the position at 960.96, so 0.96 carries over and the
  // next 960 inputs give 959.
  std::size_t process(std::size_t n) {
    have_ += static_cast<double>(n);
    std::size_t count = 0;
    while (position_ < have_) {
      position_ += step_;
      ++count;
    }
    position_ -= have_;
    have_ = 0;
    return count;
  }

 private:
  double nominal_;
  // Initialized from nominal_, which therefore has to stay declared above it.
  double step_ = nominal_;
  double position_ = 0;
  double have_ = 0;
};

struct Arrival {
  double time;
  std::uint32_t seq;
  // With std::greater this puts the earliest arrival on top. The packets a stall holds back share
  // one arrival time, so ties go by seq; in another order the lower numbers would be dropped as
  // late.
  bool operator>(const Arrival& other) const {
    return time != other.time ? time > other.time : seq > other.seq;
  }
};

}  // namespace

PlayoutOutcome simulate_playout(const PlayoutScenario& s, double quiet_after) {
  std::mt19937 random(s.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  // Every packet's arrival, generated ahead in send order.
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals;
  double send = 0;
  std::uint32_t next_seq = 0;
  // No packet arrives before it is sent, so once `send` has reached the horizon nothing generated
  // later can belong before it, and the top of the queue is the true next arrival up to there.
  auto generate_until = [&](double horizon) {
    while (send < horizon) {
      const double ppm = s.ppm + s.ramp_ppm * send / s.seconds;
      double at = send + uniform(random) * s.jitter_ms / 1000.0;
      if (uniform(random) < s.late_share) at += 0.040;
      if (s.stall_at >= 0 && send >= s.stall_at && send < s.stall_at + 0.3) {
        at = s.stall_at + 0.3;  // all at once when the network comes back
      }
      // A lost packet still uses up its sequence number, which is how the receiving side sees a
      // gap.
      if (uniform(random) >= s.loss_share) arrivals.push({at, next_seq});
      ++next_seq;
      // A fast sender's packets are closer together: at +100 ppm one leaves about every 19.998 ms.
      send += kPacketSeconds / (1.0 + ppm * 1e-6);
    }
  };

  const auto buffer = PlayoutBuffer::create(s.latency_ms, s.device_rate, 4 * kPacketSamples);
  DriftController controller(buffer->target_samples(), s.device_rate);
  CountingConverter converter(48000.0, s.device_rate);
  const double target_ms = static_cast<double>(buffer->target_samples()) * 1000.0 / s.device_rate;
  // Bounds what one packet may convert to: first(n) below needs n to stay within 15360.
  std::vector<float> block(16 * kPacketSamples, 0.0f);
  std::vector<float> device(s.callback_frames, 0.0f);

  PlayoutOutcome outcome;
  PlayoutBuffer::Counts seen;
  auto note_events = [&](double now) {
    const auto counts = buffer->counts();
    if (counts.underruns == seen.underruns && counts.cutbacks == seen.cutbacks) return;
    const bool stall_event = s.stall_at >= 0 && now >= s.stall_at && now < s.stall_at + 1.0;
    if (now > quiet_after && !stall_event) {
      outcome.late_events +=
          (counts.underruns - seen.underruns) + (counts.cutbacks - seen.cutbacks);
    }
    // Also updated for events that were not counted, so an early or stall event is not charged to
    // a later call.
    seen = counts;
  };

  const double callback_seconds = static_cast<double>(s.callback_frames) / s.device_rate;
  double next_callback = s.device_starts_at;
  bool device_gap_played = s.device_gap_at < 0;
  // Signed and below zero, so that seq 0 passes as new. While it is negative nothing is concealed,
  // even if the first packets were lost.
  std::int64_t last_seq = -1;
  double estimate_sum = 0;
  int estimates = 0;
  double depth_sum = 0;
  int depths = 0;
  // The stall's surplus takes a while to drain at the correction's bound.
  const double recovery_until = s.stall_at >= 0 ? s.stall_at + 40.0 : -1;
  while (true) {
    generate_until(next_callback + 1.0);
    // On equal times the device goes first.
    const bool packet_first = !arrivals.empty() && arrivals.top().time < next_callback;
    const double now = packet_first ? arrivals.top().time : next_callback;
    if (now >= s.seconds) break;
    const auto clock_now =
        Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(now * 1e9)));
    if (!packet_first) {
      if (!device_gap_played && now >= s.device_gap_at) {
        // Set before skipping ahead, or each later callback would be postponed again. Packets due
        // during the gap are still pushed while nothing is taken out.
        device_gap_played = true;
        next_callback += s.device_gap_ms / 1000.0;
        continue;
      }
      buffer->fill_frames(std::span<float>(device), 1);
      next_callback += callback_seconds;
      note_events(now);
      continue;
    }
    const Arrival a = arrivals.top();
    arrivals.pop();
    if (static_cast<std::int64_t>(a.seq) <= last_seq) continue;  // late or duplicate
    const auto step = static_cast<std::uint32_t>(static_cast<std::int64_t>(a.seq) - last_seq);
    // After seq 10, seq 13 is a step of 3: two are concealed and the loop below pushes three
    // packets' worth. Seq 20 is a step of 10, over the limit, so just the packet itself is pushed.
    const std::uint32_t concealed =
        last_seq >= 0 && step >= 2 && step - 1 <= kMaxConcealed ? step - 1 : 0;
    last_seq = a.seq;
    for (std::uint32_t i = 0; i <= concealed; ++i) {
      const std::size_t n = converter.process(kPacketSamples);
      buffer->push_samples(std::span<const float>(block).first(n));
    }
    note_events(now);
    if (!controller.follow(*buffer, clock_now)) continue;
    depth_sum += controller.depth_ms();
    ++depths;
    // A run without control still gets a mean depth, but its other depth figures and the drift
    // error keep their defaults.
    if (!s.controlled) continue;
    converter.set_correction(controller.correction());
    const bool recovering = now >= s.stall_at && now < recovery_until;
    if (!recovering) {
      outcome.lowest_depth_ms = std::min(outcome.lowest_depth_ms, controller.depth_ms());
      outcome.highest_depth_ms = std::max(outcome.highest_depth_ms, controller.depth_ms());
    }
    if (now > s.seconds - 30) {
      estimate_sum += controller.drift_ppm() - (s.ppm + s.ramp_ppm * now / s.seconds);
      ++estimates;
    }
    // Unlike the figures around it, this one includes the stall's recovery.
    if (now > quiet_after) {
      outcome.lowest_settled_depth_ms =
          std::min(outcome.lowest_settled_depth_ms, controller.depth_ms());
    }
    if (now > quiet_after && !recovering) {
      outcome.worst_depth_error_ms =
          std::max(outcome.worst_depth_error_ms, std::fabs(controller.depth_ms() - target_ms));
    }
  }
  const auto counts = buffer->counts();
  outcome.underruns = counts.underruns;
  outcome.cutbacks = counts.cutbacks;
  // The signed errors are averaged before taking the magnitude, so noise around the truth cancels
  // out. Zero is also the result when no estimate was taken.
  outcome.drift_error_ppm = estimates > 0 ? std::fabs(estimate_sum / estimates) : 0.0;
  outcome.mean_depth_ms = depths > 0 ? depth_sum / depths : 0.0;
  return outcome;
}

}  // namespace quorvel::testing
