// The drift controller on its own, against the plant it steers: a queue
// that grows by (drift - correction) seconds of audio per second.
#include <gtest/gtest.h>

#include <chrono>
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
// aftermath does not wind it up; they must not hold it for long, or a drift
// the proportional part alone leaves outside the quiet band (1000 ppm: 7 ms
// once steady) would go unestimated for a minute.
TEST(DriftController, AfterADisturbanceTheEstimateStillFindsTheDrift) {
  for (const double ppm : {1000.0, -1000.0}) {
    SCOPED_TRACE(ppm);
    DriftController c(kTarget, kRate);
    Plant plant(ppm * 1e-6);
    plant.run(c, 25.0);  // past the first, faster seconds
    c.disturbed();
    plant.run(c, 60.0);
    EXPECT_NEAR(c.drift_ppm(), ppm, 20.0);
    EXPECT_NEAR(c.depth_ms(), 40.0, 1.0);
  }
}

}  // namespace
}  // namespace quorvel
