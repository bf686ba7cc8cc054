// The inner loop of the rate converter: one dot product of input samples
// and a filter row per output sample. It is most of the converter's cost, so
// it comes in one version per instruction set, chosen once for the
// processor the program runs on.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel {

// One output sample: `taps` input samples from `input` times the `taps`
// coefficients of `row`.
struct DotJob {
  const float* input;
  const float* row;
};

// out[i] = sum over k < taps of jobs[i].input[k] * jobs[i].row[k], for
// i < count; `taps` a multiple of 4, at least 4. Every output is summed in
// the same order whatever its place among the jobs and however many there
// are, so how a stream is cut into calls never changes a sample. Reads
// nothing beyond the jobs' `taps` samples and coefficients; allocates
// nothing; safe to call from any thread.
using DotKernel = void (*)(const DotJob* jobs, std::size_t count, std::size_t taps, float* out);

struct NamedDotKernel {
  const char* name;
  DotKernel run;
};

// The fastest kernel this processor and system can run, chosen on the
// first call. Kernels differ in the last bits of their sums (fused
// multiply-adds round once), never by more.
DotKernel fastest_dot_kernel();

// Every kernel this processor can run, the portable one first, the one
// fastest_dot_kernel() chooses last: for tests that compare them and for
// benchmarks.
std::vector<NamedDotKernel> available_dot_kernels();

}  // namespace quorvel
