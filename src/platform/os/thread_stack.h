// Running one piece of work on a thread with a stack of a given size, and
// waiting for it.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace quorvel {

// Runs `work` on a new thread whose stack is `stack_bytes` long and waits
// until it has finished. Fails, without running `work`, when the thread
// cannot be created (the system's error text). `work` must not throw.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace quorvel
