#include <time.h>

#include "pace.h"

namespace quorvel::phone {

// The monotonic clock is the one steady_clock reads, so the deadline is
// taken as it is, and an absolute sleep does not drift by the time the
// wake-up took.
void sleep_until(std::chrono::steady_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  if (since.count() <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

}  // namespace quorvel::phone
