// How a run learns that its output stream died while it played.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/stop_flag.h"

namespace quorvel {

// The error callback of the output stream records the first error text here
// and sets the run's StopFlag, so that the transport returns at its next
// check and the worker ends the run with that text instead of going on in
// silence. report() may be called from the audio backend's thread (it takes
// a lock only for the copy of the text, never waits otherwise); text() from
// the worker. Shared by the two through a shared_ptr.
class StreamFailure {
 public:
  explicit StreamFailure(StopFlagHandle stop) : stop_(std::move(stop)) {}

  void report(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      if (!text_) text_ = text;
    }
    stop_->set();
  }

  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  const StopFlagHandle stop_;
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace quorvel
