// What the vector kernels share: they compute four outputs at a time, and
// a batch that does not end on a whole group still goes through exactly
// the same arithmetic for each output.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include "receiver/dot_kernel.h"

namespace quorvel {

// The group of four at `first`, where `n` (1 to 4) jobs are left: a short
// group repeats its last job, whose extra sums are then not kept.
inline std::array<const DotJob*, 4> group_of_four(const DotJob* jobs, std::size_t first,
                                                  std::size_t n) {
  return {&jobs[first], &jobs[first + (n > 1 ? 1 : 0)], &jobs[first + (n > 2 ? 2 : n - 1)],
          &jobs[first + (n > 3 ? 3 : n - 1)]};
}

#if defined(__SSE__) || defined(_M_X64)
// Stores the first `n` (1 to 4) of a group's sums.
inline void store_group(__m128 sums, std::size_t n, float* out) {
  if (n == 4) {
    _mm_storeu_ps(out, sums);
    return;
  }
  float part[4];
  _mm_storeu_ps(part, sums);
  for (std::size_t g = 0; g < n; ++g) out[g] = part[g];
}
#endif

}  // namespace quorvel
