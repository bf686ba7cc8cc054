// The AVX2 + FMA version of the converter's dot products, in a file of its
// own: only its functions may use those instructions, and only after the
// processor and the system have been asked.
#pragma once

#include "receiver/dot_kernel.h"

namespace quorvel {

// The kernel when this build has it and the processor and the system
// support AVX2 and FMA (the system must save the wide registers), nothing
// otherwise.
DotKernel avx2_dot_kernel();

}  // namespace quorvel
