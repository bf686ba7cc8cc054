// How often a window loads its screen again after the page's process has
// crashed. A crash now and then (the engine's fault, memory pressure) is
// mended by loading the page again; a page that crashes as it loads would
// crash and load for ever, so a few crashes close together end the retries.
//
// Used on the window's thread only; plain logic, no engine calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace quorvel {

// What the window shows, and the program writes to standard error, once
// it has stopped loading a crashing screen.
inline constexpr std::string_view kScreenCrashedText =
    "The control screen keeps crashing, so it is not loaded again. A running receiver goes on; "
    "close this window to stop it, then start quorvel again.";

class CrashReloads {
 public:
  using Clock = std::chrono::steady_clock;

  // At most kMaxReloads crashes within kSpan are loaded again.
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr Clock::duration kSpan = std::chrono::minutes(1);

  // Called at each crash: true when the page may be loaded again, false
  // from the crash that is one too many (and for every one after it).
  bool may_reload(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
  bool given_up_ = false;
};

}  // namespace quorvel
