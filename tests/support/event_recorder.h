// An event listener for tests: records every event (thread-safe) and lets a
// test wait, with a generous limit, until what it expects has arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/event_sink.h"

namespace quorvel::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class EventRecorder : public EventListener {
 public:
  bool deliver(std::string_view name, const nlohmann::json& payload) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(std::string_view name) const;

  using Condition = std::function<bool(const std::vector<RecordedEvent>&)>;
  // True as soon as `condition` holds for the events so far; false if it
  // still does not after `limit`.
  bool wait_until(const Condition& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits for an event of that name.
  bool wait_for(std::string_view name,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // When false, deliveries are recorded but reported as failed sends.
  void set_delivery_result(bool delivered);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  bool delivered_ = true;
};

// A sink on a new recorder, and the recorder.
struct RecordingSink {
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  EventSink sink{recorder};
};

}  // namespace quorvel::testing
