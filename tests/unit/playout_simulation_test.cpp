// The playout with the drift controller under simulated clocks, networks and
// devices (support/playout_simulation.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "support/playout_simulation.h"

namespace quorvel {
namespace {

using testing::PlayoutOutcome;
using testing::PlayoutScenario;
using testing::simulate_playout;

// The latency counts the device's buffer (one to two of its requests), and
// must leave the queue room for a lost packet (concealed only when the next
// one comes) followed by one 20 ms late: three packets' time.
struct Device {
  std::size_t frames;
  std::uint32_t rate;
  std::uint32_t latency_ms;
};
constexpr Device kDevices[] = {{441, 44100, 80}, {480, 48000, 80}, {1024, 48000, 100}};

// The cases that settle later than 10 s on these paths, and how late.
// A phone 4500 ppm off leaves the loop 500 ppm within the correction's bound
// to drain what the queue gained before its rate was known (45 s). Its rate
// from the first second's envelope, taken as far as its likely error
// allows, gets about half of such paths within 3 ms from 10 s
// (BM_PlayoutSettledShare), but no more: a second of 20 ms jitter tells the
// rate to some 2000 ppm (rms), and even the exact rate from 1 s on would
// leave a quarter of them off.
// On three paths the sender's estimate is still 60-75 ppm off at 10 s, as
// on about one path in 20: 10 s of such arrivals tell the rate to some 23
// ppm (rms) at best (30 s into a 1024-frame device).
struct Slow {
  double ppm;
  double ramp;
  std::size_t frames;
  double settled;
};
constexpr Slow kSlow[] = {{-4500, 0, 1024, 45}, {-4500, 200, 441, 45}, {-4500, 200, 1024, 45},
                          {-1000, 0, 1024, 30}, {1000, 0, 1024, 30},   {4500, 0, 480, 45},
                          {4500, 0, 1024, 45},  {4500, 200, 480, 45},  {4500, 200, 1024, 45}};

// Every clock a phone may have within the correction's range, steady or
// ramping, over a network of 20 ms of jitter and 0.5 % loss, into a device
// whose machine stalls for 40 ms every 10 s: once settled nothing fires, the
// depth holds its target, the correction holds still and the estimate is
// the truth.
//
// Settled means 10 s: the run starts at its target (the first sample is
// timed from the first packets' arrival), and the estimates from the first
// seconds of a jittery path are within some 40 ppm by then; a second's mean
// depth then strays 3 ms at most, the correction 150 ppm and the estimate
// 50 ppm. The cases of kSlow take longer and hold a little less still: 4
// ms, 200 ppm and 60 ppm.
TEST(PlayoutSimulation, HoldsTheTargetAtEveryClockThroughJitterLossAndStalls) {
  for (const double ppm : {-4500.0, -3000.0, -1000.0, 0.0, 1000.0, 3000.0, 4500.0}) {
    for (const double ramp : {0.0, 200.0}) {
      for (const Device& device : kDevices) {
        double settled = 10.0;
        for (const Slow& c : kSlow) {
          if (c.ppm == ppm && c.ramp == ramp && c.frames == device.frames) settled = c.settled;
        }
        const bool slow = settled > 10.0;
        PlayoutScenario s;
        s.ppm = ppm;
        s.ramp_ppm = ppm > 0 ? -ramp : ramp;  // towards the middle: within the range
        s.callback_frames = device.frames;
        s.device_rate = device.rate;
        s.latency_ms = device.latency_ms;
        s.late_share = 0;
        s.device_stall_every = 10;
        s.device_stall_ms = 40;
        s.device_stall_first = 5;
        s.seconds = 120;
        s.seed = static_cast<std::uint32_t>(device.frames + 7 * std::fabs(ppm) + ramp);
        const PlayoutOutcome o = simulate_playout(s, settled);
        SCOPED_TRACE(::testing::Message()
                     << ppm << " ppm, ramp " << s.ramp_ppm << ", " << device.frames << " frames");
        EXPECT_EQ(o.late_events, 0u);
        EXPECT_LE(o.worst_depth_error_ms, slow ? 4.0 : 3.0);
        EXPECT_LE(o.correction_spread_ppm, slow ? 200.0 : 150.0);
        EXPECT_LE(o.worst_drift_error_ppm, slow ? 60.0 : 50.0);
        EXPECT_GT(o.device_gaps, 0u);  // the stalls did starve the device
      }
    }
  }
}

// A clean network of little jitter, so that what a test shows is the loop's
// answer to the start or to one event of the device.
PlayoutScenario quiet_network(double ppm) {
  PlayoutScenario s;
  s.ppm = ppm;
  s.jitter_ms = 5;
  s.late_share = 0;
  s.loss_share = 0;
  return s;
}

// The device's buffer counts in the depth, and the first sample is timed
// from the first packets' arrival, so a run starts at its target, not above
// it by what the packet that crossed it brought. Until the phone's rate is
// known (a second on this quiet path) the queue follows the phone's clock;
// the bound leaves a phone far off little to win that back with, so it
// strays by that much more.
TEST(PlayoutSimulation, ARunStartsAtItsTarget) {
  for (const double ppm : {-4500.0, -3000.0, -1000.0, 0.0, 1000.0, 3000.0, 4500.0}) {
    PlayoutScenario s = quiet_network(ppm);
    s.seconds = 30;
    const PlayoutOutcome o = simulate_playout(s, 0);
    SCOPED_TRACE(::testing::Message() << ppm << " ppm");
    const double off_ms = 3.5 + (std::fabs(ppm) > 1000 ? std::fabs(ppm) / 1000 : 0.0);
    EXPECT_GE(o.lowest_depth_ms, 40.0 - off_ms);
    EXPECT_LE(o.highest_depth_ms, 40.0 + off_ms);
    EXPECT_EQ(o.underruns, 0u);
    EXPECT_EQ(o.cutbacks, 0u);
  }
}

// A device that does not say what it holds: the sender's rate alone and the
// loop on the queue still hold the target, and a stall that starved the
// device leaves a step that drains without sinking under the target.
TEST(PlayoutSimulation, ADeviceThatDoesNotTellStillHoldsTheTarget) {
  for (const double ppm : {-3000.0, 0.0, 3000.0}) {
    PlayoutScenario s = quiet_network(ppm);
    s.device_tells = false;
    s.device_stall_every = 1000;
    s.device_stall_first = 40;
    s.device_stall_ms = 40;
    s.seconds = 120;
    const PlayoutOutcome o = simulate_playout(s, 20);
    SCOPED_TRACE(::testing::Message() << ppm << " ppm");
    EXPECT_GE(o.highest_depth_ms, 55.0);  // the step
    EXPECT_GE(o.lowest_settled_depth_ms, 40.0 - 3.0);
    EXPECT_EQ(o.underruns, 0u);
    EXPECT_EQ(o.cutbacks, 0u);
    EXPECT_LE(o.drift_error_ppm, 50.0);
  }
}

// A network that runs the queue dry now and then (20 ms of jitter, 1 % of
// packets 40 ms late, 0.5 % lost: each loss is concealed only when the next
// packet comes): held at the target, the queue would run dry hundreds of
// times an hour; raised after each time and lowered slowly, it runs dry
// less often than the fixed ratio's queue, which only sinks and swells with
// the clocks.
TEST(PlayoutSimulation, ALossyNetworkRunsTheQueueDryLessOftenThanAtAFixedRatio) {
  for (const double ppm : {500.0, -500.0, 2000.0, -2000.0}) {
    SCOPED_TRACE(ppm);
    PlayoutScenario s;
    s.ppm = ppm;
    s.seconds = 1800;
    PlayoutOutcome fixed;
    for (const bool controlled : {false, true}) {
      s.controlled = controlled;
      const PlayoutOutcome o = simulate_playout(s, 30.0);
      if (!controlled) {
        fixed = o;
        continue;
      }
      EXPECT_EQ(o.cutbacks, 0u);
      EXPECT_LT(o.underruns + o.cutbacks, fixed.underruns + fixed.cutbacks);
      // One every few minutes at most: the raised queue holds.
      EXPECT_LE(o.underruns, 15u);
      EXPECT_LE(o.drift_error_ppm, 20.0);
    }
  }
}

// A network stall of 300 ms: the queue runs dry once, and the burst that
// follows it is cut back to the target when it passes the limit. After
// that nothing fires again, and the drift estimate has not moved.
TEST(PlayoutSimulation, ANetworkStallIsOneRefillAndItsBurstAndNothingAfter) {
  for (const double ppm : {300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    PlayoutScenario s;
    s.ppm = ppm;
    s.late_share = 0;
    s.loss_share = 0;
    s.stall_at = 60;
    s.seconds = 240;
    const PlayoutOutcome o = simulate_playout(s, 10.0);
    EXPECT_EQ(o.underruns, 1u);
    EXPECT_GE(o.cutbacks, 1u);
    EXPECT_EQ(o.late_events, 0u);
    EXPECT_LE(o.drift_error_ppm, 20.0);
  }
}

TEST(PlayoutSimulation, WithoutTheControllerDriftReachesTheSafetyRules) {
  // The case the controller exists for: the same clocks, fixed ratio.
  const struct {
    double ppm;
    bool underruns;
  } cases[] = {{2000, false}, {-2000, true}};
  for (const auto& c : cases) {
    PlayoutScenario s;
    s.ppm = c.ppm;
    s.controlled = false;
    s.seconds = 120;
    const PlayoutOutcome o = simulate_playout(s, 0);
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
