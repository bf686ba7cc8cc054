#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/os_error.h"
#include "platform/net/address_text.h"
#include "platform/net/socket.h"

namespace quorvel::net {
namespace {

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

Result<int> bind_ipv4_any(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(last_os_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string text = last_os_error_text();
    ::close(fd);
    return make_error(text);
  }
  return fd;
}

Result<int> bind_dual_stack(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (ipv6_unavailable(errno)) return bind_ipv4_any(port);
    return make_error(last_os_error_text());
  }
  const int v6_only = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    ::close(fd);
    return bind_ipv4_any(port);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    const std::string text = last_os_error_text();
    ::close(fd);
    if (ipv6_unavailable(error)) return bind_ipv4_any(port);
    return make_error(text);
  }
  return fd;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() {
  close();
}

bool Socket::valid() const {
  return handle_ >= 0;
}

void Socket::close() {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<Socket> Socket::bind_udp_any(std::uint16_t port) {
  Result<int> fd = bind_dual_stack(port);
  if (!fd) return std::move(fd).take_error();
  return Socket(*fd);
}

Result<Socket> Socket::listen_tcp_loopback(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return make_error(last_os_error_text());
  const int fd = static_cast<int>(socket.handle_);
  // A run started right after a stop must be able to bind the same port
  // while the old connection lingers in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return make_error(last_os_error_text());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    return make_error(last_os_error_text());
  }
  return socket;
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd waiting{static_cast<int>(handle_), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (transient(errno)) return false;
    return make_error(last_os_error_text());
  }
  return ready > 0;
}

Result<std::optional<Socket>> Socket::accept() const {
  const int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    Socket connection(fd);
    // Not needed for the stop checks (each read is preceded by a bounded
    // wait); a failure is therefore harmless and ignored.
    const timeval timeout{0, 200 * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return std::optional<Socket>(std::move(connection));
  }
  // A connection that went away before it was taken is not our failure.
  if (transient(errno) || errno == ECONNABORTED) return std::optional<Socket>();
  return make_error(last_os_error_text());
}

Result<std::optional<std::size_t>> Socket::receive_datagram(std::span<std::uint8_t> buffer,
                                                            std::string* from) const {
  // MSG_TRUNC makes the kernel report the datagram's real length, so one
  // that did not fit is recognised and dropped like any other bad packet
  // instead of ending the run. MSG_DONTWAIT: a datagram that poll saw may
  // still be discarded (bad checksum) before it is read.
  sockaddr_storage sender{};
  socklen_t sender_size = sizeof sender;
  const ssize_t n =
      ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
  if (n < 0) {
    if (transient(errno)) return std::optional<std::size_t>();
    return make_error(last_os_error_text());
  }
  if (static_cast<std::size_t>(n) > buffer.size()) return std::optional<std::size_t>();
  if (from != nullptr) *from = address_text(sender);
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<std::size_t>> Socket::receive(std::span<std::uint8_t> buffer) const {
  const ssize_t n = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
  if (n < 0) {
    if (transient(errno)) return std::optional<std::size_t>();
    return make_error(last_os_error_text());
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

std::optional<std::string> local_ipv4_toward(const char* target, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::optional<std::string> found;
  if (::inet_pton(AF_INET, target, &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      length >= sizeof local && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::close(fd);
  return found;
}

}  // namespace quorvel::net
