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
#include <optional>
#include <random>
#include <vector>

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

// The rate is the chord, over the middle half of the span, of the lower hull
// of the window's points, however the window slides: each time the rate
// changes, it is checked against that chord found afresh from every point
// the window held (those of the last 30 s before the point that closed the
// half second). Two minutes turn the window over four times.
TEST(ClockRate, TheRateIsTheChordOfTheWindowsLowerHullAsItSlides) {
  struct Seen {
    double x;  // seconds of the sender since the first point
    double y;  // local seconds since the first point, less x
  };
  const auto chord = [](const std::vector<Seen>& p) {
    std::vector<Seen> hull;
    for (const Seen& c : p) {
      while (hull.size() >= 2) {
        const Seen& a = hull[hull.size() - 2];
        const Seen& b = hull.back();
        if ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) > 0) break;
        hull.pop_back();
      }
      hull.push_back(c);
    }
    const auto height = [&](double x) {
      std::size_t e = 0;
      while (e + 2 < hull.size() && hull[e + 1].x < x) ++e;
      const Seen& a = hull[e];
      const Seen& b = hull[e + 1];
      return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
    };
    const double span = p.back().x - p.front().x;
    const double xa = p.front().x + span / 4;
    const double xb = p.front().x + 3 * span / 4;
    const double slope = (height(xb) - height(xa)) / (xb - xa);
    return 1.0 / (1.0 + slope) - 1.0;
  };
  ClockRate rate(kNominal);
  const auto delay = wifi(21);
  const double ppm = 2500;
  const double period = kPacket / (kNominal * (1.0 + ppm * 1e-6));
  std::vector<Seen> fed;
  std::vector<double> times;
  std::optional<double> last;
  int checked = 0;
  for (int i = 0; i * period < 120.0; ++i) {
    const double local = i * period + delay(i * period);
    const double x = i * kPacket / kNominal;
    const double before = times.empty() ? local : times.back();
    rate.add((i + 1) * kPacket, at_seconds(local));
    if (rate.error() && rate.error() != last) {
      last = rate.error();
      std::vector<Seen> window;
      for (std::size_t k = 0; k < fed.size(); ++k) {
        if (before - times[k] <= 30.0) window.push_back(fed[k]);
      }
      EXPECT_NEAR(*rate.error() * 1e6, chord(window) * 1e6, 0.01) << "at " << local << " s";
      ++checked;
    }
    fed.push_back({x, local - (times.empty() ? local : times.front()) - x});
    times.push_back(local);
  }
  EXPECT_GT(checked, 150);

  // Without jitter every point is in line and stays a vertex of the hull;
  // the rate is exact whenever the window has slid.
  ClockRate exact(kNominal);
  for (int i = 0; i * period < 120.0; ++i) {
    exact.add((i + 1) * kPacket, at_seconds(i * period));
    if (i * period > 31.0 && exact.error()) {
      ASSERT_NEAR(*exact.error() * 1e6, ppm, 0.01) << i;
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
