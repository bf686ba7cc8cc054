#include "host/headless.h"

#include <charconv>
#include <limits>

namespace quorvel {
namespace {

// The whole text must be digits: "47801x" stops before its end and fails, as do a sign and a
// leading space. For a 16-bit type 70000 is reported as out of range.
template <class Unsigned>
std::optional<Unsigned> parse_number(std::string_view text) {
  Unsigned value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ReceiverConfig> parse_headless_arguments(std::span<const std::string_view> args) {
  ReceiverConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--pcm") {
      config.pcm = true;
    } else if (arg == "--usb") {
      config.usb = true;
    } else if (arg == "--secure") {
      config.secure = true;
    } else if (arg == "--denoise") {
      config.denoise = true;
    } else if (arg == "--agc") {
      config.agc = true;
    } else if (arg == "--browser-phone") {
      config.browser_phone = true;
    } else if (arg == "--device" && has_value) {
      config.device = std::string(args[++i]);
    } else if (arg == "--port" && has_value) {
      const auto port = parse_number<std::uint16_t>(args[++i]);
      if (!port) return std::nullopt;
      config.port = *port;
    } else if (arg == "--latency-ms" && has_value) {
      const auto latency = parse_number<std::uint32_t>(args[++i]);
      if (!latency) return std::nullopt;
      config.latency_ms = *latency;
    } else {
      return std::nullopt;
    }
  }
  return config;
}

nlohmann::json start_arguments(const ReceiverConfig& config) {
  return {{"device", config.device ? nlohmann::json(*config.device) : nlohmann::json(nullptr)},
          {"port", config.port},
          {"latencyMs", config.latency_ms},
          {"pcm", config.pcm},
          {"usb", config.usb},
          {"secure", config.secure},
          {"denoise", config.denoise},
          {"agc", config.agc},
          {"browserPhone", config.browser_phone}};
}

std::string event_line(std::string_view name, const nlohmann::json& payload) {
  const nlohmann::json line = {{"event", name}, {"payload", payload}};
  // Keys print sorted ("event" before "payload"); text stays UTF-8, and any
  // invalid byte sequence becomes U+FFFD rather than failing the line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel
