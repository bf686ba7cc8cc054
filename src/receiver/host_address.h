// The host's own address, as written into pairing links.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// "127.0.0.1" with `usb`; otherwise the local IPv4 address the system would
// route outside traffic from (a connected UDP socket; nothing is sent), or
// "127.0.0.1" when there is no such route.
std::string host_address(bool usb);

// Every IPv4 address of the host a phone on a local network could send to:
// host_address(false) first, then those of the other interfaces that are
// up, link-local ones (169.254.x.x) last; loopback left out. Just
// host_address(false) when the interfaces cannot be read.
std::vector<std::string> reachable_addresses();

}  // namespace quorvel
