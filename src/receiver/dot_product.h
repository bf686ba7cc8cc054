// The inner loop of the resampler's filter, inline: it runs once per output
// sample, and a call would cost a good part of the work it does.
#pragma once

#include <cstddef>

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define QUORVEL_DOT_SSE 1
#endif

namespace quorvel {

// Sum of a[k] * b[k] for k < n. Uses the processor's vector instructions
// where the build has them; n a multiple of 4 is the fast case. Adds in
// exactly the order dot_product4 does, so an output sample never depends on
// which of the two computed it.
inline float dot_product(const float* a, const float* b, std::size_t n) {
  std::size_t k = 0;
  float sum = 0.0f;
#ifdef QUORVEL_DOT_SSE
  __m128 lanes = _mm_setzero_ps();
  for (; k + 4 <= n; k += 4) {
    lanes = _mm_add_ps(lanes, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
  }
  // (lane 0 + lane 1) + (lane 2 + lane 3)
  const __m128 pairs = _mm_add_ps(lanes, _mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(2, 3, 0, 1)));
  sum = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
#endif
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Four dot products of length n at once, out[j] = sum of a[j][k] * b[j][k].
// Interleaving four independent sums keeps the vector unit busy and shares
// the final reduction between them; n must be a multiple of 4.
inline void dot_product4(const float* const a[4], const float* const b[4], std::size_t n,
                         float out[4]) {
#ifdef QUORVEL_DOT_SSE
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  __m128 s3 = _mm_setzero_ps();
  for (std::size_t k = 0; k + 4 <= n; k += 4) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a[0] + k), _mm_loadu_ps(b[0] + k)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a[1] + k), _mm_loadu_ps(b[1] + k)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(a[2] + k), _mm_loadu_ps(b[2] + k)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(a[3] + k), _mm_loadu_ps(b[3] + k)));
  }
  // After the transpose lane j of each vector belongs to sum j.
  _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
  _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)));
#else
  for (int j = 0; j < 4; ++j) out[j] = dot_product(a[j], b[j], n);
#endif
}

}  // namespace quorvel
