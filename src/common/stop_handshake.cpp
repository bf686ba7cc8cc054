#include "common/stop_handshake.h"

namespace quorvel {

void StopHandshake::request() {
  std::lock_guard lock(mutex_);
  requested_ = true;
}

bool StopHandshake::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void StopHandshake::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

bool StopHandshake::wait_finished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return finished_changed_.wait_for(lock, bound, [this] { return finished_; });
}

}  // namespace quorvel
