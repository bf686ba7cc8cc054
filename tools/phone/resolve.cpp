/*
 * Looks up a host name or address and copies the first result into a socket address the caller
 * owns, freeing the resolver's list before returning.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "packet_sender.h"

namespace quorvel::phone {

Result<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Asks for IPv4 only and passes no service, so the port is filled in afterwards in network byte
  // order.
  if (int e = getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0 || found == nullptr) {
    return make_error("cannot find an IPv4 address for '" + host + "': " + gai_strerror(e));
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

Result<UdpAddress> resolve_udp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Either family may come back, so the port goes in as digits and getaddrinfo stores it in the
  // right place for that family.
  if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      e != 0 || found == nullptr) {
    return make_error("cannot find an address for '" + host + "': " + gai_strerror(e));
  }
  UdpAddress address;
  // The length differs between IPv4 and IPv6, so it is kept with the address.
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

}  // namespace quorvel::phone
