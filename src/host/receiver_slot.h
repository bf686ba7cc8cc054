// The application's one piece of shared state: a lock around the running
// receiver, if any.
//
// Only command bodies take the lock (on the window's thread, or headless on
// the main thread); receiver threads never do. A body that fails
// unexpectedly (throws) while holding it leaves the slot marked broken for
// good: the receiver it held may be half-stopped, so nothing may touch it
// again. The mark is never cleared; a start then rejects with kBrokenText and
// a stop does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.h"
#include "receiver/receiver.h"

namespace quorvel {

class ReceiverSlot {
 public:
  static constexpr std::string_view kBrokenText = "poisoned lock: another task failed inside";

  // Runs `body` under the lock with the slot's receiver (empty or not).
  // Fails with kBrokenText, without running `body`, when the slot is marked
  // broken. When `body` throws, the slot is marked broken and the exception's
  // text (or "unexpected failure") is returned; nothing is rethrown.
  Status with_receiver(const std::function<Status(std::unique_ptr<Receiver>& held)>& body);

  bool broken() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Receiver> receiver_;
  bool broken_ = false;
};

}  // namespace quorvel
