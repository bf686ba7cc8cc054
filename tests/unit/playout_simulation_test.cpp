// The playout under simulated clocks: a sender whose clock runs off the
// sound card's, a network with jitter, late packets, loss and a stall, and a
// device that takes fixed-size buffers. Everything runs on simulated time, so
// an hour of playout takes a fraction of a second and every run is the same.
//
// The real PlayoutBuffer and DriftController are used; the converter is
// modelled by its output count alone (the ratio times the correction, with
// its fractional position kept), since its sound is tested on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "receiver/drift_controller.h"
#include "receiver/playout_buffer.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPacketSeconds = 0.020;
constexpr std::size_t kPacketSamples = 960;  // 20 ms at 48 kHz
// Steps of 2..9 are concealed, as the frame decoder does.
constexpr std::uint32_t kMaxConcealed = 8;

struct Scenario {
  double ppm = 0;            // the sender's clock against the card's
  double ramp_ppm = 0;       // added linearly over the run
  double jitter_ms = 20;     // uniform extra delay, 0..jitter
  double late_share = 0.01;  // packets 40 ms later still
  double loss_share = 0.005;
  double stall_at = -1;  // seconds; the network holds 300 ms of packets
  std::size_t callback_frames = 480;
  std::uint32_t device_rate = 48000;
  double seconds = 60;
  std::uint32_t latency_ms = 40;
  bool controlled = true;
  std::uint32_t seed = 1;
};

struct Outcome {
  std::uint64_t underruns = 0;
  std::uint64_t cutbacks = 0;
  // Safety rules that fired later than `quiet_after` seconds, outside the
  // stall's own events.
  std::uint64_t late_events = 0;
  double worst_depth_error_ms = 0;  // after quiet_after, outside the stall's recovery
  // The estimate's mean over the last 30 s against the truth's.
  double drift_error_ppm = 0;
};

// The converter's output count: one output per (in/out) * (1 + c) inputs.
class CountingConverter {
 public:
  CountingConverter(double in_rate, double out_rate) : nominal_(in_rate / out_rate) {}
  void set_correction(double c) { step_ = nominal_ * (1.0 + c); }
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
  double step_ = nominal_;
  double position_ = 0;
  double have_ = 0;
};

struct Arrival {
  double time;
  std::uint32_t seq;
  bool operator>(const Arrival& other) const {
    return time != other.time ? time > other.time : seq > other.seq;
  }
};

Outcome simulate(const Scenario& s, double quiet_after) {
  std::mt19937 random(s.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  // Every packet's arrival, generated ahead in send order.
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals;
  double send = 0;
  std::uint32_t next_seq = 0;
  auto generate_until = [&](double horizon) {
    while (send < horizon) {
      const double ppm = s.ppm + s.ramp_ppm * send / s.seconds;
      double at = send + uniform(random) * s.jitter_ms / 1000.0;
      if (uniform(random) < s.late_share) at += 0.040;
      if (s.stall_at >= 0 && send >= s.stall_at && send < s.stall_at + 0.3) {
        at = s.stall_at + 0.3;  // all at once when the network comes back
      }
      if (uniform(random) >= s.loss_share) arrivals.push({at, next_seq});
      ++next_seq;
      send += kPacketSeconds / (1.0 + ppm * 1e-6);
    }
  };

  const auto buffer = PlayoutBuffer::create(s.latency_ms, s.device_rate, 4 * kPacketSamples);
  DriftController controller(buffer->target_samples(), s.device_rate);
  CountingConverter converter(48000.0, s.device_rate);
  const double target_ms = static_cast<double>(buffer->target_samples()) * 1000.0 / s.device_rate;
  std::vector<float> block(16 * kPacketSamples, 0.0f);
  std::vector<float> device(s.callback_frames, 0.0f);

  Outcome outcome;
  PlayoutBuffer::Counts seen;
  auto note_events = [&](double now) {
    const auto counts = buffer->counts();
    if (counts.underruns == seen.underruns && counts.cutbacks == seen.cutbacks) return false;
    const bool stall_event = s.stall_at >= 0 && now >= s.stall_at && now < s.stall_at + 1.0;
    if (now > quiet_after && !stall_event) {
      outcome.late_events +=
          (counts.underruns - seen.underruns) + (counts.cutbacks - seen.cutbacks);
    }
    seen = counts;
    return true;
  };

  const double callback_seconds = static_cast<double>(s.callback_frames) / s.device_rate;
  double next_callback = 0;
  std::int64_t last_seq = -1;
  double estimate_sum = 0;
  int estimates = 0;
  // The stall's surplus takes a while to drain at the correction's bound.
  const double recovery_until = s.stall_at >= 0 ? s.stall_at + 40.0 : -1;
  while (true) {
    generate_until(next_callback + 1.0);
    const bool packet_first = !arrivals.empty() && arrivals.top().time < next_callback;
    const double now = packet_first ? arrivals.top().time : next_callback;
    if (now >= s.seconds) break;
    const auto clock_now =
        Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(now * 1e9)));
    if (!packet_first) {
      buffer->fill_frames(std::span<float>(device), 1);
      next_callback += callback_seconds;
      if (note_events(now)) controller.disturbed();
      continue;
    }
    const Arrival a = arrivals.top();
    arrivals.pop();
    if (static_cast<std::int64_t>(a.seq) <= last_seq) continue;  // late or duplicate
    const auto step = static_cast<std::uint32_t>(static_cast<std::int64_t>(a.seq) - last_seq);
    const std::uint32_t concealed =
        last_seq >= 0 && step >= 2 && step - 1 <= kMaxConcealed ? step - 1 : 0;
    last_seq = a.seq;
    for (std::uint32_t i = 0; i <= concealed; ++i) {
      const std::size_t n = converter.process(kPacketSamples);
      buffer->push_samples(std::span<const float>(block).first(n));
    }
    if (note_events(now)) {
      controller.disturbed();
    } else if (s.controlled && controller.observe(buffer->queued(), clock_now)) {
      converter.set_correction(controller.correction());
      if (now > s.seconds - 30) {
        estimate_sum += controller.drift_ppm() - (s.ppm + s.ramp_ppm * now / s.seconds);
        ++estimates;
      }
      const bool recovering = now >= s.stall_at && now < recovery_until;
      if (now > quiet_after && !recovering) {
        outcome.worst_depth_error_ms =
            std::max(outcome.worst_depth_error_ms, std::fabs(controller.depth_ms() - target_ms));
      }
    }
  }
  const auto counts = buffer->counts();
  outcome.underruns = counts.underruns;
  outcome.cutbacks = counts.cutbacks;
  outcome.drift_error_ppm = estimates > 0 ? std::fabs(estimate_sum / estimates) : 0.0;
  return outcome;
}

struct Clocked {
  double ppm;
  double ramp_ppm;
};

TEST(PlayoutSimulation, ControllerHoldsTheTargetUnderDriftAndJitter) {
  const Clocked clocks[] = {{-2000, -20}, {0, 20}, {500, 20}, {-500, -20}, {2000, 20}};
  const std::size_t callbacks[] = {441, 480, 1024};
  for (const Clocked& clock : clocks) {
    for (const std::size_t frames : callbacks) {
      Scenario s;
      s.ppm = clock.ppm;
      s.ramp_ppm = clock.ramp_ppm;
      s.callback_frames = frames;
      s.device_rate = frames == 441 ? 44100 : 48000;
      // A device that takes 21 ms at once leaves 40 ms too little room for
      // 20 ms of jitter whatever the clocks do.
      s.latency_ms = frames == 1024 ? 60 : 40;
      s.seconds = 180;
      s.late_share = 0;
      s.loss_share = 0;
      s.seed = static_cast<std::uint32_t>(frames + 7 * std::fabs(clock.ppm));
      // A slow sender 2000 ppm off can empty 40 ms once in its first
      // seconds, before the integral has found the drift.
      const double settle = std::fabs(clock.ppm) >= 2000 ? 30.0 : 10.0;
      const Outcome o = simulate(s, settle);
      SCOPED_TRACE(::testing::Message() << clock.ppm << " ppm, " << frames << " frames");
      if (std::fabs(clock.ppm) <= 500) {
        EXPECT_EQ(o.underruns, 0u);
        EXPECT_EQ(o.cutbacks, 0u);
      }
      EXPECT_EQ(o.late_events, 0u);
      EXPECT_LE(o.worst_depth_error_ms, 5.0);
      EXPECT_LE(o.drift_error_ppm, 20.0);
    }
  }
}

TEST(PlayoutSimulation, WithoutTheControllerDriftReachesTheSafetyRules) {
  // The case the controller exists for: the same clocks, fixed ratio.
  const struct {
    double ppm;
    bool underruns;
  } cases[] = {{2000, false}, {-2000, true}};
  for (const auto& c : cases) {
    Scenario s;
    s.ppm = c.ppm;
    s.controlled = false;
    s.seconds = 120;
    const Outcome o = simulate(s, 0);
    SCOPED_TRACE(c.ppm);
    if (c.underruns) {
      EXPECT_GT(o.underruns, 0u);
    } else {
      EXPECT_GT(o.cutbacks, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvel
