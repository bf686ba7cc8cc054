// The clock rate measurement on points whose times are late by a jitter that
// a seeded generator draws, as packets over a network and callbacks of a
// busy machine are.
#include "receiver/clock_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace quorvel {
namespace {

using TimePoint = ClockRate::TimePoint;

constexpr double kNominal = 48000.0;
constexpr double kPacket = 960.0;  // 20 ms

TimePoint at_seconds(double s) {
  return TimePoint{} + std::chrono::hours(1) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

// Feeds the packets sent from `from` to `to` seconds by a clock `ppm` fast,
// each late by delay(send time) seconds; returns the estimate's error in
// ppm at the end. `count` carries the sender's position between calls.
double run(ClockRate& rate, double ppm, double from, double to,
           const std::function<double(double)>& delay, double& count) {
  const double period = kPacket / (kNominal * (1.0 + ppm * 1e-6));
  for (double send = count / kPacket * period; send < to; send += period) {
    count += kPacket;
    if (send >= from) rate.add(count, at_seconds(send + delay(send)));
  }
  const auto error = rate.error();
  return error ? *error * 1e6 - ppm : 1e9;
}

double run(ClockRate& rate, double ppm, double seconds,
           const std::function<double(double)>& delay) {
  double count = 0;
  return run(rate, ppm, 0, seconds, delay, count);
}

// 20 ms of uniform jitter, 1 % of the packets 40 ms later still.
std::function<double(double)> wifi(std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random](double) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double d = 0.002 + u(*random) * 0.020;
    if (u(*random) < 0.01) d += 0.040;
    return d;
  };
}

TEST(ClockRate, FindsTheSendersRateUnderJitterAndLatePackets) {
  for (const double ppm : {-4500.0, -1000.0, 0.0, 3000.0, 4500.0}) {
    SCOPED_TRACE(ppm);
    ClockRate early(kNominal);
    EXPECT_LT(std::fabs(run(early, ppm, 5.0, wifi(7))), 50.0);
    ClockRate settled(kNominal);
    EXPECT_LT(std::fabs(run(settled, ppm, 60.0, wifi(7))), 5.0);
  }
}

// Over many paths of 20 ms of uniform jitter the first seconds' rate, taken
// from a short span, may be far off (one of these, 3700 ppm); the refits
// over more points mend it rather than read the line's own error as a step
// of the path and restart from a window that keeps that rate.
TEST(ClockRate, AFirstRateFarOffIsMendedNotHeld) {
  double worst = 0;
  for (std::uint32_t seed = 1701; seed <= 1800; ++seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    const auto jitter = [random](double) {
      return std::uniform_real_distribution<double>(0.0, 0.020)(*random);
    };
    ClockRate rate(kNominal);
    worst = std::max(worst, std::fabs(run(rate, 1000, 12.0, jitter)));
  }
  EXPECT_LT(worst, 150.0);
}

TEST(ClockRate, GivesNothingBeforeItsFirstSecondAndHeldPointsDoNotBendIt) {
  ClockRate rate(kNominal);
  run(rate, 1000, 0.5, wifi(3));
  EXPECT_FALSE(rate.error());
  // A network stall: for 300 ms every 10 s nothing arrives, then all of it
  // at once. Every held packet is late; the envelope ignores them.
  const auto stalled = [base = wifi(3)](double send) {
    const double into = std::fmod(send, 10.0);
    return base(send) + (into >= 5.0 && into < 5.3 ? 5.3 - into : 0.0);
  };
  ClockRate held(kNominal);
  EXPECT_LT(std::fabs(run(held, 1000, 40.0, stalled)), 10.0);
}

TEST(ClockRate, ADelayThatStepsForGoodRestartsTheWindow) {
  // The path's delay rises or falls by 30 ms for good at 20 s. An envelope
  // bridging the points before and after would be off by hundreds of ppm
  // for the next minute.
  for (const double step : {0.030, -0.030}) {
    SCOPED_TRACE(step);
    ClockRate rate(kNominal);
    auto base = wifi(11);
    const auto delay = [&](double send) { return 0.040 + base(send) + (send >= 20 ? step : 0); };
    double count = 0;
    run(rate, -3000, 0, 20.0, delay, count);
    // Through the step and the seconds after it the rate found before
    // holds, and the new points then refine it.
    for (double until = 21; until <= 60; until += 1) {
      EXPECT_LT(std::fabs(run(rate, -3000, 0, until, delay, count)), 60.0) << until << " s";
    }
  }
}

// The device's played position, as a sound server reports it: the points
// scatter either way by its timing's noise, and the device runs 150 ppm
// slow against the monotonic clock.
TEST(ClockRate, FindsTheDevicesRateFromNoisyPositions) {
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 0.0003);
  ClockRate rate(kNominal);
  double count = 0;
  const double ppm = -150;
  const double period = 240 / (kNominal * (1.0 + ppm * 1e-6));  // a 5 ms request
  for (double t = 0; t < 30; t += period) {
    count += 240;
    rate.add(count, at_seconds(t + noise(random)));
  }
  ASSERT_TRUE(rate.error());
  EXPECT_NEAR(*rate.error() * 1e6, ppm, 30.0);
}

}  // namespace
}  // namespace quorvel
