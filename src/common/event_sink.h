// The handle through which native code sends named events with JSON payloads
// to the control screen (or, headless, to standard output).
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

// Receives events. Implementations must be callable from any thread at any
// time and must never wait for the screen; they return false when the event
// could not be delivered.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual bool deliver(std::string_view name, const nlohmann::json& payload) = 0;
};

// A cheap, copyable handle on one listener. Every caller ignores a failed
// send. A default-constructed sink has no listener and fails every emit.
class EventSink {
 public:
  EventSink() = default;
  explicit EventSink(std::shared_ptr<EventListener> listener) : listener_(std::move(listener)) {}

  // Sends one event. Fails (returns false) when the name holds anything but
  // ASCII letters, digits, '-', '/', ':' and '_', when it is empty, or when
  // the listener could not deliver it.
  bool emit(std::string_view name, const nlohmann::json& payload) const;

  // The names of the events a run sends.
  static constexpr std::string_view kStatus = "receiver-status";
  static constexpr std::string_view kLevel = "receiver-level";
  static constexpr std::string_view kError = "receiver-error";
  static constexpr std::string_view kStats = "receiver-stats";
  static constexpr std::string_view kPairing = "pairing";
  static constexpr std::string_view kHint = "receiver-hint";

 private:
  std::shared_ptr<EventListener> listener_;
};

// Turns a 32-bit float into the JSON number that prints as its shortest
// round-trip form (0.6f prints as 0.6, not 0.6000000238418579).
nlohmann::json json_float(float value);

}  // namespace quorvel
