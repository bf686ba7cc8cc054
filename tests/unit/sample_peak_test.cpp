#include "receiver/sample_peak.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvel {
namespace {

// The level meter's peak: the largest magnitude, wherever it stands in the
// block (the vector lanes, the tail past the last whole group), never a
// NaN, and never lower than the peak carried in.
TEST(SamplePeak, IsTheLargestMagnitudeWhereverItStandsAndNeverNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> block;
    float carried;
    float expected;
  } cases[] = {
      {{}, 0.25f, 0.25f},
      {{0.1f, -0.2f, 0.05f}, 0.0f, 0.2f},                                     // tail only
      {{0.1f, 0.2f, 0.3f, -0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 0.0f, 0.9f},        // one group
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.1f, 0.1f, 0.1f, -0.7f}, 0.0f, 0.7f},  // past it
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.1f, 0.1f, 0.6f, 0.5f}, 0.0f, 0.6f},   // last lane
      {{0.1f, -0.2f, 0.3f, 0.4f, 0.1f, 0.1f, 0.1f, 0.1f}, 0.8f, 0.8f},        // carried wins
      {{nan, 0.3f, nan, nan, nan, nan, nan, nan, nan}, 0.0f, 0.3f},
      {{nan, nan, nan, nan, nan, nan, nan, nan}, 0.5f, 0.5f},
      {{-std::numeric_limits<float>::infinity(), 0.5f},
       0.0f,
       std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block.size() << " samples, carried " << c.carried);
    EXPECT_EQ(peak_magnitude(c.block, c.carried), c.expected);
  }
}

}  // namespace
}  // namespace quorvel
