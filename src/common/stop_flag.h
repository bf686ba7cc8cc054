// The one-way switch that tells a run's transport loop to end.
#pragma once

#include <atomic>
#include <memory>

namespace quorvel {

// Shared by a Receiver and its worker; lives as long as either holds it. It
// only ever goes from false to true. Readers need nothing beyond eventual
// visibility: waiting for the worker thread is what orders the release.
class StopFlag {
 public:
  void set() { stopped_.store(true, std::memory_order_relaxed); }
  bool is_set() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
};

using StopFlagHandle = std::shared_ptr<StopFlag>;

}  // namespace quorvel
