#include "common/event_sink.h"

#include <charconv>
#include <cmath>

namespace quorvel {
namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool EventSink::emit(std::string_view name, const nlohmann::json& payload) const {
  if (!listener_ || !valid_event_name(name)) return false;
  return listener_->deliver(name, payload);
}

nlohmann::json json_float(float value) {
  // JSON has no NaN or infinity; a level never is one, but never emit invalid JSON.
  if (!std::isfinite(value)) return nullptr;
  // The shortest text of the float, read back as the double it names. Both
  // ways ignore the process locale (a GTK program runs in the user's, where a
  // decimal comma would make strtod read "0.5" as 0).
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return static_cast<double>(value);
  double parsed = 0.0;
  if (std::from_chars(buf, end, parsed).ec != std::errc()) return static_cast<double>(value);
  return parsed;
}

}  // namespace quorvel
