/*
 * A token bucket: elapsed time refills it, then a frame spends one token or is refused.
 */
#include "receiver/frame_budget.h"

#include <algorithm>

namespace quorvel {

FrameBudget::FrameBudget(Clock::time_point start) : last_(start) {}

bool FrameBudget::take(Clock::time_point now) {
  // An earlier `now` leaves last_ alone, so no interval is credited twice.
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    frames_ = std::min(kBurstFrames, frames_ + seconds * kFramesPerSecond);
    last_ = now;
  }
  if (frames_ < 1.0) return false;
  frames_ -= 1.0;
  return true;
}

}  // namespace quorvel
