/*
 * Keeps a sliding window of recent crash times and refuses for good once a crash finds it full.
 */
#include "platform/webview/crash_reloads.h"

namespace quorvel {

bool CrashReloads::may_reload(Clock::time_point now) {
  if (given_up_) return false;
  while (!recent_.empty() && now - recent_.front() >= kSpan) recent_.pop_front();
  if (recent_.size() >= kMaxReloads) {
    given_up_ = true;
    return false;
  }
  recent_.push_back(now);
  return true;
}

}  // namespace quorvel
