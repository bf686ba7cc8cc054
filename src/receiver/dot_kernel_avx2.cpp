#include "receiver/dot_kernel_avx2.h"

// Built for 64-bit x86 with GCC or Clang, and not for Windows: MinGW's GCC
// does not align the stack to 32 bytes for spilled AVX registers (GCC bug
// 54412), so a spill could fault there.
#if (defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32))
#define QUORVEL_DOT_AVX2 1
#include <immintrin.h>

#include "receiver/dot_kernel_group.h"
#endif

namespace quorvel {

#ifdef QUORVEL_DOT_AVX2
namespace {

// The totals of four accumulators, one per lane. Every output's lanes are
// added in the same pattern, ((0+1)+(2+3)) + ((4+5)+(6+7)), whichever
// accumulator it is in.
__attribute__((target("avx2,fma"))) inline __m128 reduce4(__m256 s0, __m256 s1, __m256 s2,
                                                          __m256 s3) {
  // [01 23 of s0, s1 | 45 67 of s0, s1] and the same for s2, s3.
  const __m256 t0 = _mm256_hadd_ps(s0, s1);
  const __m256 t1 = _mm256_hadd_ps(s2, s3);
  // [0123 of s0..s3 | 4567 of s0..s3]
  const __m256 u = _mm256_hadd_ps(t0, t1);
  return _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));
}

// Four outputs at a time with fused multiply-adds (four is what the
// registers hold: eight pointers and four accumulators; eight outputs would
// spill their pointers to the stack); a filter whose length is 4 past a
// multiple of 8 takes its last four taps through a masked load (zeros in
// the upper lanes). Groups as dot_kernel_group.h takes them.
// kVectors: taps / 8 when the caller knows it, so that the loop over the
// taps unrolls into loads at fixed offsets; 0 for any length.
template <std::size_t kVectors>
__attribute__((target("avx2,fma"))) inline void avx2_groups(const DotJob* jobs, std::size_t count,
                                                            std::size_t taps, float* out) {
  const std::size_t whole = kVectors ? kVectors * 8 : taps / 8 * 8;
  const __m256i low_half = _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0);
  for (std::size_t i = 0; i < count; i += 4) {
    const std::size_t n = count - i < 4 ? count - i : 4;
    // The rows of a converter whose ratio is being corrected come from all
    // over a table larger than the first-level cache: ask for the rows of
    // the group after the next while this one is summed. A row from the
    // second-level cache takes about as long as a group's sums, so the
    // next group's, asked for now, came just too late (from 48000 to 44100
    // Hz the steered path cost 1.16-1.18 times the decode, now 1.155).
    if (i + 12 <= count) {
      for (std::size_t g = 8; g < 12; ++g) {
        _mm_prefetch(reinterpret_cast<const char*>(jobs[i + g].row), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(jobs[i + g].row) + 64, _MM_HINT_T0);
      }
    }
    const auto j = group_of_four(jobs, i, n);
    const float *a0 = j[0]->input, *a1 = j[1]->input, *a2 = j[2]->input, *a3 = j[3]->input;
    const float *b0 = j[0]->row, *b1 = j[1]->row, *b2 = j[2]->row, *b3 = j[3]->row;
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps();
    __m256 s3 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < whole; k += 8) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k), _mm256_loadu_ps(b0 + k), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k), _mm256_loadu_ps(b1 + k), s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + k), _mm256_loadu_ps(b2 + k), s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + k), _mm256_loadu_ps(b3 + k), s3);
    }
    if (whole < taps) {
      s0 = _mm256_fmadd_ps(_mm256_maskload_ps(a0 + whole, low_half),
                           _mm256_maskload_ps(b0 + whole, low_half), s0);
      s1 = _mm256_fmadd_ps(_mm256_maskload_ps(a1 + whole, low_half),
                           _mm256_maskload_ps(b1 + whole, low_half), s1);
      s2 = _mm256_fmadd_ps(_mm256_maskload_ps(a2 + whole, low_half),
                           _mm256_maskload_ps(b2 + whole, low_half), s2);
      s3 = _mm256_fmadd_ps(_mm256_maskload_ps(a3 + whole, low_half),
                           _mm256_maskload_ps(b3 + whole, low_half), s3);
    }
    store_group(reduce4(s0, s1, s2, s3), n, out + i);
  }
}

// The converter's filters are 16 taps long at the usual rates, 24 from
// 48000 to 44100 Hz and 32 when it halves the rate.
__attribute__((target("avx2,fma"))) void avx2_kernel(const DotJob* jobs, std::size_t count,
                                                     std::size_t taps, float* out) {
  switch (taps) {
    case 16:
      return avx2_groups<2>(jobs, count, taps, out);
    case 24:
      return avx2_groups<3>(jobs, count, taps, out);
    case 32:
      return avx2_groups<4>(jobs, count, taps, out);
    default:
      return avx2_groups<0>(jobs, count, taps, out);
  }
}

}  // namespace

DotKernel avx2_dot_kernel() {
  // GCC's and Clang's check also asks the system whether it saves the
  // 256-bit registers (XGETBV), not only the processor.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_kernel;
  return nullptr;
}
#else
DotKernel avx2_dot_kernel() {
  return nullptr;
}
#endif

}  // namespace quorvel
