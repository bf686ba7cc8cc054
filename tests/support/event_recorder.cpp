/*
 * Keeps delivered events in arrival order under one mutex. A delivery appends and wakes the
 * waiters, which check their condition against the whole list, so events that came before the wait
 * count too. Queries return copies, which stay valid while other threads go on delivering.
 */
#include "support/event_recorder.h"

namespace quorvel::testing {

bool EventRecorder::deliver(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{std::string(name), payload});
  changed_.notify_all();
  return delivered_;
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool EventRecorder::wait_until(const Condition& condition, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition runs with the mutex held, so it must use only the list it is given; calling
  // events() or named() from it would lock the mutex twice.
  return changed_.wait_for(lock, limit, [&] { return condition(events_); });
}

bool EventRecorder::wait_for(std::string_view name, std::chrono::milliseconds limit) const {
  return wait_until(
      [name](const std::vector<RecordedEvent>& events) {
        for (const RecordedEvent& e : events) {
          if (e.name == name) return true;
        }
        return false;
      },
      limit);
}

void EventRecorder::set_delivery_result(bool delivered) {
  std::lock_guard lock(mutex_);
  delivered_ = delivered;
}

}  // namespace quorvel::testing
