#include "receiver/sample_peak.h"

#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUORVEL_PEAK_SSE 1
#endif

namespace quorvel {
namespace {

float larger(float candidate, float peak) {
  return candidate > peak ? candidate : peak;  // false for NaN
}

}  // namespace

// It runs over every decoded sample: one running maximum is a chain of
// dependent comparisons, about a microsecond per 20 ms packet, so the
// samples go four to a vector (or to eight independent maxima).
float peak_magnitude(std::span<const float> block, float peak) {
  std::size_t i = 0;
#ifdef QUORVEL_PEAK_SSE
  // maxps(a, b) is a > b ? a : b, lane by lane: with the sample as a, a
  // NaN keeps b, exactly as larger() does.
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 lanes0 = _mm_set1_ps(peak);
  __m128 lanes1 = lanes0;
  for (; i + 8 <= block.size(); i += 8) {
    lanes0 = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(block.data() + i)), lanes0);
    lanes1 = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(block.data() + i + 4)), lanes1);
  }
  float lanes[8];
  _mm_storeu_ps(lanes, lanes0);
  _mm_storeu_ps(lanes + 4, lanes1);
#else
  float lanes[8] = {peak, peak, peak, peak, peak, peak, peak, peak};
  for (; i + 8 <= block.size(); i += 8) {
    for (std::size_t l = 0; l < 8; ++l) lanes[l] = larger(std::fabs(block[i + l]), lanes[l]);
  }
#endif
  for (; i < block.size(); ++i) lanes[0] = larger(std::fabs(block[i]), lanes[0]);
  for (std::size_t l = 1; l < 8; ++l) lanes[0] = larger(lanes[l], lanes[0]);
  return lanes[0];
}

}  // namespace quorvel
