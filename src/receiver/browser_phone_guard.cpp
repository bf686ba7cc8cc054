/*
 * Compares a request's Host and Origin with the addresses and port the caller gives, and builds
 * the link that carries the key; it keeps no state.
 */
#include "receiver/browser_phone_guard.h"

#include <algorithm>

#include "platform/net/host_header.h"
#include "receiver/pairing.h"

namespace quorvel {

bool browser_host_allowed(std::string_view host, std::uint16_t port,
                          const std::vector<std::string>& addresses) {
  const auto name = net::host_name_at_port(host, port);
  return name && !name->empty() &&
         std::find(addresses.begin(), addresses.end(), *name) != addresses.end();
}

bool browser_origin_allowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  // The sizes must match too, so an origin with anything after the host, even a single "/", is
  // refused.
  return origin.size() == kScheme.size() + host.size() && origin.starts_with(kScheme) &&
         origin.substr(kScheme.size()) == host;
}

std::string browser_link(const std::string& host, std::uint16_t port, const PairingKey& key) {
  return "https://" + host + ":" + std::to_string(port) + "/#k=" + key_text(key.bytes());
}

}  // namespace quorvel
