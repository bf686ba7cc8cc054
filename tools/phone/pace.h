// The phone's frame clock: a frame leaves when its time on the steady clock
// has come, as the phone's audio callback would send it. One file per
// platform (clock_nanosleep, a Windows waitable timer) behind this.
#pragma once

#include <chrono>

namespace quorvel::phone {

// Sleeps until `when` on std::chrono::steady_clock; at once when it has
// passed. On Linux a stop signal cuts the sleep short.
void sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace quorvel::phone
