// The playout with the drift controller under simulated clocks and networks
// (support/playout_simulation.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "support/playout_simulation.h"

namespace quorvel {
namespace {

using testing::PlayoutOutcome;
using testing::PlayoutScenario;
using testing::simulate_playout;

struct Clocked {
  double ppm;
  double ramp_ppm;
};

TEST(PlayoutSimulation, ControllerHoldsTheTargetUnderDriftAndJitter) {
  const Clocked clocks[] = {{-2000, -20}, {0, 20}, {500, 20}, {-500, -20}, {2000, 20}};
  const std::size_t callbacks[] = {441, 480, 1024};
  for (const Clocked& clock : clocks) {
    for (const std::size_t frames : callbacks) {
      PlayoutScenario s;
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
      const PlayoutOutcome o = simulate_playout(s, settle);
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

// A clean network of little jitter, so that what a test shows is the loop's
// answer to one event of the device.
PlayoutScenario quiet_network(double ppm) {
  PlayoutScenario s;
  s.ppm = ppm;
  s.jitter_ms = 5;
  s.late_share = 0;
  s.loss_share = 0;
  return s;
}

// A sound server that starts pulling late leaves the queue 20-30 ms above
// the target. The correction, slew-limited, takes seconds to climb and as
// long to come back: steering on the depth alone, a slow phone's queue then
// overshot to 13 ms under the target (a packet from running dry). With the
// correction's lead and braking bound, and the integral resting through the
// start, it stays within 7 ms below.
TEST(PlayoutSimulation, AQueueThatStartsDeepComesDownWithoutOvershooting) {
  for (const double ppm : {-1000.0, 0.0, 1000.0}) {
    PlayoutScenario s = quiet_network(ppm);
    s.device_starts_at = 0.060;
    s.seconds = 60;
    const PlayoutOutcome o = simulate_playout(s, 0);
    SCOPED_TRACE(::testing::Message() << ppm << " ppm");
    EXPECT_GE(o.highest_depth_ms, 55.0);  // the scenario's deep start
    EXPECT_GE(o.lowest_depth_ms, 40.0 - 7.0);
    EXPECT_EQ(o.underruns, 0u);
    EXPECT_EQ(o.cutbacks, 0u);
  }
}

// The device plays 30 ms of silence of its own in the middle of a run (a
// stall of the machine starved the sound server's stream): the queue stands
// 30 ms higher. That is a step, not drift; taken for drift, the queue sank
// 5-6 ms under the target for half a minute after draining it (now 3).
TEST(PlayoutSimulation, AStepOfTheQueueDrainsWithoutSinkingUnderTheTarget) {
  for (const double ppm : {-1000.0, 0.0, 1000.0}) {
    PlayoutScenario s = quiet_network(ppm);
    s.device_gap_at = 40;
    s.device_gap_ms = 30;
    s.seconds = 120;
    const PlayoutOutcome o = simulate_playout(s, 30);
    SCOPED_TRACE(::testing::Message() << ppm << " ppm");
    EXPECT_GE(o.highest_depth_ms, 60.0);  // the step
    EXPECT_GE(o.lowest_settled_depth_ms, 40.0 - 3.5);
    EXPECT_EQ(o.underruns, 0u);
    EXPECT_EQ(o.cutbacks, 0u);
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
      // One an hour every few minutes at most: the raised queue holds.
      EXPECT_LE(o.underruns, 15u);
      EXPECT_LE(o.drift_error_ppm, 20.0);
    }
  }
}

// A stall of 300 ms: the queue runs dry once, and the burst of 15 packets
// that follows it is cut back to the target each time it passes 160 ms:
// twice (after the 8th packet and again after the 15th). After that
// nothing fires again, and the drift estimate has not moved.
TEST(PlayoutSimulation, AStallIsOneRefillAndItsBurstsCutBacksAndNothingAfter) {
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
    EXPECT_EQ(o.cutbacks, 2u);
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
