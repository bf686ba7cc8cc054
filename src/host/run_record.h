// What a screen that did not see a run start (a page loaded again while it
// plays) needs to show it: its latest status line, its pairing code, and
// whether it has ended on an error, and the hint it shows.
//
// A RunRecord stands between one run and the screen: every event passes
// through it unchanged, and it keeps what the snapshot reports. The run's
// worker and the window's thread both send through it; a mutex guards what
// it keeps, and no lock is held while the event goes on.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/event_sink.h"

namespace quorvel {

class RunRecord final : public EventListener {
 public:
  explicit RunRecord(EventSink screen) : screen_(std::move(screen)) {}

  bool deliver(std::string_view name, const nlohmann::json& payload) override;

  // {"status": the last "receiver-status" text or null, "error": the
  // "receiver-error" text or null, "pairing": the last "pairing" payload or
  // null, "hint": the last "receiver-hint" payload, null when none or a
  // "clear" one came last}.
  nlohmann::json snapshot() const;

 private:
  EventSink screen_;
  mutable std::mutex mutex_;
  nlohmann::json status_;
  nlohmann::json error_;
  nlohmann::json pairing_;
  nlohmann::json hint_;
};

}  // namespace quorvel
