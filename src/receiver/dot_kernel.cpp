#include "receiver/dot_kernel.h"

#if defined(__SSE__) || defined(_M_X64)
#define QUORVEL_DOT_SSE 1
#endif

#include "receiver/dot_kernel_avx2.h"
#include "receiver/dot_kernel_group.h"

namespace quorvel {
namespace {

// Four partial sums, lane k % 4, added as (0 + 1) + (2 + 3): the order the
// vector kernel adds in, so that both give the same samples.
void portable_kernel(const DotJob* jobs, std::size_t count, std::size_t taps, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < taps; k += 4) {
      for (std::size_t l = 0; l < 4; ++l) lanes[l] += jobs[i].input[k + l] * jobs[i].row[k + l];
    }
    out[i] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
}

#ifdef QUORVEL_DOT_SSE
// Four outputs at a time (dot_kernel_group.h): four independent sums keep
// the vector unit busy and share one transpose for the final reduction.
void sse_kernel(const DotJob* jobs, std::size_t count, std::size_t taps, float* out) {
  for (std::size_t i = 0; i < count; i += 4) {
    const std::size_t n = count - i < 4 ? count - i : 4;
    const auto j = group_of_four(jobs, i, n);
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps();
    __m128 s3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < taps; k += 4) {
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(j[0]->input + k), _mm_loadu_ps(j[0]->row + k)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(j[1]->input + k), _mm_loadu_ps(j[1]->row + k)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(j[2]->input + k), _mm_loadu_ps(j[2]->row + k)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(j[3]->input + k), _mm_loadu_ps(j[3]->row + k)));
    }
    // After the transpose lane g of each vector belongs to output g.
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    store_group(_mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)), n, out + i);
  }
}
#endif

DotKernel choose() {
  if (DotKernel avx2 = avx2_dot_kernel()) return avx2;
#ifdef QUORVEL_DOT_SSE
  return sse_kernel;
#else
  return portable_kernel;
#endif
}

}  // namespace

DotKernel fastest_dot_kernel() {
  static const DotKernel chosen = choose();
  return chosen;
}

std::vector<NamedDotKernel> available_dot_kernels() {
  std::vector<NamedDotKernel> kernels{{"portable", portable_kernel}};
#ifdef QUORVEL_DOT_SSE
  kernels.push_back({"sse", sse_kernel});
#endif
  if (DotKernel avx2 = avx2_dot_kernel()) kernels.push_back({"avx2", avx2});
  return kernels;
}

}  // namespace quorvel
