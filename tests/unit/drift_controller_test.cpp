// The drift controller on its own, against the plant it steers: a queue
// that grows by (drift - correction) seconds of audio per second.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>

#include "receiver/drift_controller.h"

namespace quorvel {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTarget = 1920;  // 40 ms

struct Plant {
  explicit Plant(double drift) : drift(drift) {}
  // One reading every 20 ms for `seconds`; the queue moves between them.
  void run(DriftController& c, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
      depth += (drift - c.correction()) * 0.020 * kRate;
      now += std::chrono::milliseconds(20);
      c.observe(static_cast<std::size_t>(depth), now);
    }
  }
  double drift;
  double depth = kTarget;
  std::chrono::steady_clock::time_point now{};
};

// Refills and cut-backs hold the integral still for a moment so that their
// aftermath does not wind it up; a drift that changes with such an event
// (a new phone) is still found, within the loop's steady bandwidth.
TEST(DriftController, AfterADisturbanceTheEstimateStillFindsTheDrift) {
  for (const double ppm : {1000.0, -1000.0}) {
    SCOPED_TRACE(ppm);
    DriftController c(kTarget, kRate);
    Plant plant(0.0);
    plant.run(c, 25.0);  // past the first, faster seconds
    // A new phone clock, say, and the refill that came with it.
    plant.drift = ppm * 1e-6;
    c.disturbed();
    plant.run(c, 70.0);
    EXPECT_NEAR(c.drift_ppm(), ppm, 0.1 * std::fabs(ppm));
    EXPECT_NEAR(c.depth_ms(), 40.0, 1.0);
  }
}

}  // namespace
}  // namespace quorvel
