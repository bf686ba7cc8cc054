// The host's own address, as written into pairing links.
#pragma once

#include <string>

namespace quorvel {

// "127.0.0.1" with `usb`; otherwise the local IPv4 address the system would
// route outside traffic from (a connected UDP socket; nothing is sent), or
// "127.0.0.1" when there is no such route.
std::string host_address(bool usb);

}  // namespace quorvel
