// BSD sockets. Names are resolved by the system's resolver, so the phone
// reaches "localhost" or a link-local address exactly as other programs do.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"
#include "send_socket.h"

namespace quorvel::phone {

// Pairs the descriptor with its destination. The UDP socket is never connected, so send_datagram
// has to pass the address on each call; for TCP the address serves connect and peer.
struct SendSocket::State {
  UniqueFd fd;
  sockaddr_storage to{};
  socklen_t to_length = 0;
};

namespace {

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The first address the resolver gives for `host` in `family`.
Result<SendSocket::State> first_address(const std::string& host, std::uint16_t port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  // connect_tcp can use the result too, since an IP address and port are stored alike for UDP and
  // TCP.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // Takes ownership before the check, so the list is freed on both returns, after the address has
  // been copied out.
  const std::unique_ptr<addrinfo, AddressListFree> found(list);
  if (e != 0 || !found) {
    const std::string what = family == AF_INET ? "an IPv4 address" : "an address";
    return make_error("cannot find " + what + " for '" + host + "': " + gai_strerror(e));
  }
  SendSocket::State state;
  // sockaddr_storage has room for IPv4 and IPv6 alike. The real length is kept beside it because
  // sendto and connect expect the length of the family in use.
  std::memcpy(&state.to, found->ai_addr, found->ai_addrlen);
  state.to_length = found->ai_addrlen;
  return state;
}

}  // namespace

SendSocket::SendSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
SendSocket::SendSocket(SendSocket&&) noexcept = default;
SendSocket& SendSocket::operator=(SendSocket&&) noexcept = default;
// Defaulted here, where State is complete, because destroying a unique_ptr needs the full type.
SendSocket::~SendSocket() = default;

Result<SendSocket> SendSocket::udp_to(const std::string& host, std::uint16_t port) {
  auto state = first_address(host, port, AF_UNSPEC);
  if (!state) return std::move(state).take_error();
  // The family comes from the resolved address, so the socket can reach it whether the name gave
  // IPv4 or IPv6.
  state->fd.reset(::socket(state->to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!state->fd) return make_error("cannot open a UDP socket: " + last_os_error_text());
  return SendSocket(std::make_unique<State>(std::move(*state)));
}

Result<SendSocket::Attempt> SendSocket::connect_tcp(const std::string& host, std::uint16_t port) {
  auto state = first_address(host, port, AF_INET);
  if (!state) return std::move(state).take_error();
  state->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->fd) return make_error("cannot open a TCP socket: " + last_os_error_text());
  if (::connect(state->fd.get(), reinterpret_cast<const sockaddr*>(&state->to), state->to_length) !=
      0) {
    // Copied at once, because later calls may overwrite errno.
    const int error = errno;
    // A refused or interrupted connect yields an Attempt without a socket, which make_usb_sender
    // may try again. Other failures are errors and end its loop.
    if (error == ECONNREFUSED || error == EINTR) return Attempt{{}, os_error_text(error)};
    return make_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                      os_error_text(error));
  }
  const int on = 1;
  // A failure only merges small writes and is not worth stopping for.
  (void)::setsockopt(state->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Attempt{SendSocket(std::make_unique<State>(std::move(*state))), {}};
}

Status SendSocket::send_datagram(std::span<const std::uint8_t> datagram) const {
  for (;;) {
    const ssize_t n = ::sendto(state_->fd.get(), datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&state_->to), state_->to_length);
    // A refusal tells of an earlier datagram that found no listener. It counts as success, so the
    // phone keeps sending while the host is not listening.
    if (n >= 0 || errno == ECONNREFUSED) return {};
    if (errno == EINTR) continue;
    return make_error("sending a datagram failed: " + last_os_error_text());
  }
}

Status SendSocket::send_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing after the peer has closed would raise SIGPIPE and end the
    // process instead of returning an error.
    const ssize_t n = ::send(state_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("the USB stream broke: " + last_os_error_text());
    }
    // A stream socket may take only part: if 600 of 1000 bytes are accepted, the next round sends
    // the remaining 400.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string SendSocket::peer() const {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&state_->to), state_->to_length, host, sizeof host,
              port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  const bool v6 = state_->to.ss_family == AF_INET6;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
}

}  // namespace quorvel::phone
