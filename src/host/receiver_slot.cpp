/*
 * Serialises access to the held receiver and refuses it once a body has thrown; an error that a
 * body returns leaves the slot usable.
 */
#include "host/receiver_slot.h"

#include <exception>
#include <string>

namespace quorvel {

Status ReceiverSlot::with_receiver(
    const std::function<Status(std::unique_ptr<Receiver>& held)>& body) {
  // Not recursive: a body must not call this slot again.
  std::lock_guard lock(mutex_);
  if (broken_) return make_error(std::string(kBrokenText));
  try {
    return body(receiver_);
  } catch (const std::exception& fault) {
    broken_ = true;
    return make_error(fault.what());
  } catch (...) {
    broken_ = true;
    return make_error("unexpected failure");
  }
}

bool ReceiverSlot::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

}  // namespace quorvel
