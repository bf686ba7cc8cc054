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

}  // namespace

Status run_udp(std::uint16_t port, const StopFlag& stop, const PacketHandler& on_packet) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return make_error(last_os_error_text());

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error(last_os_error_text());
  }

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
