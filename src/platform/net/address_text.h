#pragma once

#include <string>

struct sockaddr_storage;

namespace quorvel::net {

// The sender of a datagram as the user would type it: an IPv4 address in
// dotted form (also when it arrived on a dual-stack socket as an IPv4-mapped
// IPv6 one), an IPv6 address in its short form, "?" for any other family.
std::string address_text(const sockaddr_storage& address);

}  // namespace quorvel::net
