#include "receiver/udp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"

namespace quorvel {
namespace {

constexpr int kPollMillis = 200;

bool transient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The service announcement publishes the machine's IPv6 addresses beside
// its IPv4 ones and a phone may pick either, so the port is taken on both
// stacks by one IPv6 socket that also accepts IPv4 (as mapped addresses).
// Where IPv6 is off in the kernel the socket cannot be made or bound to
// "::", and IPv4 alone is what the machine can be reached by anyway.
bool ipv6_unavailable(int error) {
  return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

Result<UniqueFd> bind_ipv4_any(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return make_error(last_os_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error(last_os_error_text());
  }
  return socket;
}

Result<UniqueFd> bind_udp_any(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    if (ipv6_unavailable(errno)) return bind_ipv4_any(port);
    return make_error(last_os_error_text());
  }
  const int v6_only = 0;
  if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    return bind_ipv4_any(port);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (ipv6_unavailable(errno)) return bind_ipv4_any(port);
    return make_error(last_os_error_text());
  }
  return socket;
}

}  // namespace

Status run_udp(std::uint16_t port, const StopFlag& stop, const PacketHandler& on_packet) {
  auto bound = bind_udp_any(port);
  if (!bound) return std::move(bound).take_error();
  const UniqueFd socket = std::move(bound).value();

  // The waiting is done by poll() below, which bounds how long a stop waits
  // even where this cannot be set; a failure here is therefore harmless.
  const timeval timeout{0, kPollMillis * 1000};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::vector<std::uint8_t> buffer(kMaxPacketBytes, 0);

  for (;;) {
    if (stop.is_set()) return {};

    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kPollMillis);
    if (ready == 0) continue;
    if (ready < 0) {
      if (transient(errno)) continue;
      return make_error(last_os_error_text());
    }

    // MSG_TRUNC makes the kernel report the datagram's real length, so one
    // that did not fit is recognised and dropped like any other bad packet
    // instead of ending the run. MSG_DONTWAIT: a datagram that poll saw may
    // still be discarded (bad checksum) before it is read.
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (transient(errno)) continue;
      return make_error(last_os_error_text());
    }
    if (static_cast<std::size_t>(n) > buffer.size()) continue;
    on_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace quorvel
