#include "receiver/browser_phone_guard.h"

#include <algorithm>
#include <charconv>

#include "receiver/pairing.h"

namespace quorvel {

bool browser_host_allowed(std::string_view host, std::uint16_t port,
                          const std::vector<std::string>& addresses) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view digits = host.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value != port) return false;
  // A leading zero would be the same number by another spelling.
  if (digits.size() > 1 && digits.front() == '0') return false;
  return !name.empty() && std::find(addresses.begin(), addresses.end(), name) != addresses.end();
}

bool browser_origin_allowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  return origin.size() == kScheme.size() + host.size() && origin.starts_with(kScheme) &&
         origin.substr(kScheme.size()) == host;
}

std::string browser_link(const std::string& host, std::uint16_t port, const PairingKey& key) {
  return "https://" + host + ":" + std::to_string(port) + "/#k=" + key_text(key.bytes());
}

}  // namespace quorvel
