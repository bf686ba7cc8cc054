/*
 * Splits at the last colon, requires a plain decimal port after it and returns what stands before
 * it unexamined, as a view into the caller's text.
 */
#include "platform/net/host_header.h"

#include <charconv>

namespace quorvel::net {

std::optional<std::string_view> host_name_at_port(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = host.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops at the first non-digit, so "80a" yields 80 but leaves end short; no digits is an
  // error.
  if (error != std::errc() || end != digits.data() + digits.size() || value != port) {
    return std::nullopt;
  }
  // A leading zero would be the same number by another spelling.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return host.substr(0, colon);
}

}  // namespace quorvel::net
