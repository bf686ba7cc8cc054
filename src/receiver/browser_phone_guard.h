// The checks every request to the browser phone's server passes before
// anything else reads it. The server faces the local network: any device
// there, and any web page a browser there opens, can reach it. So the Host
// must name one of this computer's own addresses with the run's port (a
// page of another site that a DNS rebinding points at us still sends its
// own name), and the sending socket must come from our page's own origin
// (a browser always sends a page's true origin). Neither check keeps a
// program that forges both away; the sealed frames do: without the key in
// the link's fragment nothing it sends is played.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/pairing_key.h"

namespace quorvel {

// "A.B.C.D:PORT" where A.B.C.D is one of `addresses` (dotted decimal, as
// written) and PORT is `port` without leading zeros. Nothing else: no
// names, no IPv6, no missing port.
bool browser_host_allowed(std::string_view host, std::uint16_t port,
                          const std::vector<std::string>& addresses);

// Exactly "https://" + host: the origin of the page that the same Host
// served.
bool browser_origin_allowed(std::string_view origin, std::string_view host);

// "https://HOST:PORT/#k=KEY", the key as base64url without padding. The key
// sits in the fragment, which a browser never sends to the server.
std::string browser_link(const std::string& host, std::uint16_t port, const PairingKey& key);

}  // namespace quorvel
