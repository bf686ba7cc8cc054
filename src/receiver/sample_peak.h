// The level meter's measure: the largest magnitude among decoded samples.
#pragma once

#include <span>

namespace quorvel {

// The larger of `peak` and the largest |s| in `block`. A NaN sample is
// never larger than anything, so it leaves the peak as it was.
float peak_magnitude(std::span<const float> block, float peak);

}  // namespace quorvel
