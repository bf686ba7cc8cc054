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

PlayoutOutcome simulate_playout(const PlayoutScenario& s, double settled) {
  std::mt19937 random(s.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  // Every packet's arrival, generated ahead in send order.
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals;
  double send = 0;
  std::uint32_t next_seq = 0;
  auto sender_ppm = [&](double t) { return s.ppm + s.ramp_ppm * t / s.seconds; };
  auto generate_until = [&](double horizon) {
    while (send < horizon) {
      double at = send + uniform(random) * s.jitter_ms / 1000.0;
      if (uniform(random) < s.late_share) at += 0.040;
      if (s.stall_at >= 0 && send >= s.stall_at && send < s.stall_at + 0.3) {
        at = s.stall_at + 0.3;  // all at once when the network comes back
      }
      if (uniform(random) >= s.loss_share) arrivals.push({at, next_seq});
      ++next_seq;
      send += kPacketSeconds / (1.0 + sender_ppm(send) * 1e-6);
    }
  };

  const auto buffer = PlayoutBuffer::create(s.latency_ms, s.device_rate, 4 * kPacketSamples);
  DriftController controller(buffer->target_samples(), s.device_rate, 48000.0);
  CountingConverter converter(48000.0, s.device_rate);
  const double target_ms = static_cast<double>(buffer->target_samples()) * 1000.0 / s.device_rate;
  std::vector<float> block(16 * kPacketSamples, 0.0f);
  std::vector<float> device(s.callback_frames, 0.0f);

  PlayoutOutcome outcome;
  PlayoutBuffer::Counts seen;
  const auto in_network_stall = [&](double now) {
    return s.stall_at >= 0 && now >= s.stall_at && now < s.stall_at + 1.0;
  };
  auto note_events = [&](double now) {
    const auto counts = buffer->counts();
    if (counts.underruns == seen.underruns && counts.cutbacks == seen.cutbacks) return;
    if (now > settled && !in_network_stall(now)) {
      outcome.late_events +=
          (counts.underruns - seen.underruns) + (counts.cutbacks - seen.cutbacks);
    }
    seen = counts;
  };

  // The card plays what was written to it at its own rate; short of that it
  // plays silence of its own, and what comes later plays that much later.
  // It asks for a buffer whenever it holds no more than one, as a sound
  // server keeps its stream's buffer filled: two buffers after a start or
  // after running out, one at a time after that.
  const double card_rate = s.device_rate * (1.0 + s.device_ppm * 1e-6);
  const auto frames = static_cast<double>(s.callback_frames);
  double written = 0;
  double played = 0;
  double card_clock = 0;
  auto advance_card = [&](double now) {
    if (now <= card_clock) return;
    played = std::min(written, played + (now - card_clock) * card_rate);
    card_clock = now;
  };
  auto callback_due = [&]() {
    const double due = card_clock + std::max(0.0, (written - frames - played) / card_rate);
    if (s.device_stall_every <= 0 || due < s.device_stall_first) return due;
    const double into = std::fmod(due - s.device_stall_first, s.device_stall_every);
    const double stall = s.device_stall_ms / 1000.0;
    return into < stall ? due - into + stall : due;
  };

  std::int64_t last_seq = -1;
  std::size_t seconds_seen = 0;
  std::vector<double> corrections;
  double estimate_sum = 0;
  int estimates = 0;
  double depth_sum = 0;
  int depths = 0;
  // The network stall's surplus takes a while to drain at the correction's
  // bound.
  const double recovery_until = s.stall_at >= 0 ? s.stall_at + 40.0 : -1;
  while (true) {
    const double next_callback = callback_due();
    generate_until(next_callback + 1.0);
    const bool packet_first = !arrivals.empty() && arrivals.top().time < next_callback;
    const double now = packet_first ? arrivals.top().time : next_callback;
    if (now >= s.seconds) break;
    const auto clock_now =
        Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(now * 1e9)));
    if (!packet_first) {
      advance_card(now);
      if (s.device_tells) {
        buffer->device_ahead(static_cast<std::uint64_t>(std::max(0.0, written - played)), 0,
                             clock_now);
      }
      buffer->fill_frames(std::span<float>(device), 1);
      written += frames;
      note_events(now);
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
    note_events(now);
    const double sent = static_cast<double>(a.seq + 1) * kPacketSamples;
    if (!controller.follow(*buffer, sent, kPacketSamples, clock_now)) continue;
    if (s.controlled) converter.set_correction(controller.correction());
    // The figures are the once-a-second ones; a new rate between them
    // changes the correction alone.
    if (controller.updates() == seconds_seen) continue;
    seconds_seen = controller.updates();
    depth_sum += controller.depth_ms();
    ++depths;
    if (!s.controlled) continue;
    const bool recovering = s.stall_at >= 0 && now >= s.stall_at && now < recovery_until;
    outcome.lowest_depth_ms = std::min(outcome.lowest_depth_ms, controller.depth_ms());
    outcome.highest_depth_ms = std::max(outcome.highest_depth_ms, controller.depth_ms());
    const double truth = ((1.0 + sender_ppm(now) * 1e-6) / (1.0 + s.device_ppm * 1e-6) - 1.0) * 1e6;
    if (now > s.seconds - 30) {
      estimate_sum += controller.drift_ppm() - truth;
      ++estimates;
    }
    if (now <= settled) continue;
    outcome.lowest_settled_depth_ms =
        std::min(outcome.lowest_settled_depth_ms, controller.depth_ms());
    if (recovering) continue;
    outcome.worst_depth_error_ms =
        std::max(outcome.worst_depth_error_ms, std::fabs(controller.depth_ms() - target_ms));
    outcome.worst_drift_error_ppm =
        std::max(outcome.worst_drift_error_ppm, std::fabs(controller.drift_ppm() - truth));
    // Against the truth's slope, so that a ramping clock is no spread.
    corrections.push_back(controller.correction() * 1e6 - truth);
  }
  if (!corrections.empty()) {
    double mean = 0;
    for (const double c : corrections) mean += c;
    mean /= static_cast<double>(corrections.size());
    for (const double c : corrections) {
      outcome.correction_spread_ppm = std::max(outcome.correction_spread_ppm, std::fabs(c - mean));
    }
  }
  const auto counts = buffer->counts();
  outcome.underruns = counts.underruns;
  outcome.cutbacks = counts.cutbacks;
  outcome.device_gaps = counts.device_gaps;
  outcome.drift_error_ppm = estimates > 0 ? std::fabs(estimate_sum / estimates) : 0.0;
  outcome.mean_depth_ms = depths > 0 ? depth_sum / depths : 0.0;
  return outcome;
}

}  // namespace quorvel::testing
