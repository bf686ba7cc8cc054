#include "common/event_sink.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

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
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace quorvel
