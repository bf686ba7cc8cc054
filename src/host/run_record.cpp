/*
 * Files each event's payload under its name, the newest replacing the one before, then passes the
 * event to the screen and returns that call's result.
 */
#include "host/run_record.h"

namespace quorvel {

bool RunRecord::deliver(std::string_view name, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (name == EventSink::kStatus) {
      status_ = payload;
    } else if (name == EventSink::kError) {
      error_ = payload;
    } else if (name == EventSink::kPairing) {
      pairing_ = payload;
    } else if (name == EventSink::kHint) {
      // The object test comes first because value() throws on a text or null payload.
      const bool clear = payload.is_object() && payload.value("code", "") == "clear";
      hint_ = clear ? nlohmann::json() : payload;
    }
  }
  return screen_.emit(name, payload);
}

nlohmann::json RunRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return {{"status", status_}, {"error", error_}, {"pairing", pairing_}, {"hint", hint_}};
}

}  // namespace quorvel
