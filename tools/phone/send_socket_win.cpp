// Winsock. Winsock is started by the core's first user of it; resolver
// failures are Winsock codes too, so every text comes from the one table of
// Windows' own words in os_error_text.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <utility>

#include "common/os_error.h"
#include "platform/net/winsock.h"
#include "send_socket.h"

namespace quorvel::phone {

// Owns the socket handle and closes it in the destructor. INVALID_SOCKET marks a State that owns
// nothing, either because no socket was opened yet or because it was moved from.
struct SendSocket::State {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_storage to{};
  int to_length = 0;

  State() = default;
  State(State&& other) noexcept
      : socket(std::exchange(other.socket, INVALID_SOCKET)),
        to(other.to),
        to_length(other.to_length) {}
  State& operator=(State&&) = delete;
  ~State() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

namespace {

// Call it straight after the failed call, as another Winsock call may replace the thread's last
// error.
std::string last_error_text() {
  return os_error_text(WSAGetLastError());
}

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The first address the resolver gives for `host` in `family`.
Result<SendSocket::State> first_address(const std::string& host, std::uint16_t port, int family) {
  // Winsock must be started before getaddrinfo or socket is called. Both udp_to and connect_tcp
  // come through here first, so this one check covers them.
  if (Status ready = net::winsock_ready(); !ready) return ready.take_error();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // A null list is never passed to freeaddrinfo, since unique_ptr skips its deleter for null.
  const std::unique_ptr<addrinfo, AddressListFree> found(list);
  if (e != 0 || !found) {
    const std::string what = family == AF_INET ? "an IPv4 address" : "an address";
    // On Windows getaddrinfo returns Winsock error codes, so its result can go to os_error_text
    // directly.
    return make_error("cannot find " + what + " for '" + host + "': " + os_error_text(e));
  }
  SendSocket::State state;
  std::memcpy(&state.to, found->ai_addr, found->ai_addrlen);
  // ai_addrlen is a size_t here, while connect, sendto and getnameinfo take a signed length.
  state.to_length = static_cast<int>(found->ai_addrlen);
  return state;
}

}  // namespace

SendSocket::SendSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
SendSocket::SendSocket(SendSocket&&) noexcept = default;
SendSocket& SendSocket::operator=(SendSocket&&) noexcept = default;
SendSocket::~SendSocket() = default;

Result<SendSocket> SendSocket::udp_to(const std::string& host, std::uint16_t port) {
  auto state = first_address(host, port, AF_UNSPEC);
  if (!state) return std::move(state).take_error();
  // Stored in State at once, so later error returns close it through the destructor.
  state->socket = ::socket(state->to.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (state->socket == INVALID_SOCKET) {
    return make_error("cannot open a UDP socket: " + last_error_text());
  }
  return SendSocket(std::make_unique<State>(std::move(*state)));
}

Result<SendSocket::Attempt> SendSocket::connect_tcp(const std::string& host, std::uint16_t port) {
  // Only IPv4 is asked for, which matches the AF_INET socket opened below.
  auto state = first_address(host, port, AF_INET);
  if (!state) return std::move(state).take_error();
  state->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (state->socket == INVALID_SOCKET) {
    return make_error("cannot open a TCP socket: " + last_error_text());
  }
  if (::connect(state->socket, reinterpret_cast<const sockaddr*>(&state->to), state->to_length) !=
      0) {
    const int error = WSAGetLastError();
    // These two codes leave the Attempt without a socket but with a text, so the caller can wait
    // and connect again. Each try opens a new socket, as this one closes on return.
    if (error == WSAECONNREFUSED || error == WSAEINTR) return Attempt{{}, os_error_text(error)};
    return make_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                      os_error_text(error));
  }
  // Turns off Nagle's algorithm, so a small write need not wait until earlier data is
  // acknowledged. Winsock takes the option as a BOOL passed through a char pointer.
  const BOOL on = TRUE;
  // A failure only merges small writes and is not worth stopping for.
  (void)setsockopt(state->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
  return Attempt{SendSocket(std::make_unique<State>(std::move(*state))), {}};
}

Status SendSocket::send_datagram(std::span<const std::uint8_t> datagram) const {
  for (;;) {
    const int n = sendto(state_->socket, reinterpret_cast<const char*>(datagram.data()),
                         static_cast<int>(datagram.size()), 0,
                         reinterpret_cast<const sockaddr*>(&state_->to), state_->to_length);
    // Compared with SOCKET_ERROR rather than zero, because an empty datagram is sent with a result
    // of 0. A datagram goes out whole or not at all, so there is no remainder to send.
    if (n != SOCKET_ERROR) return {};
    const int error = WSAGetLastError();
    // Windows reports an earlier "port unreachable" as a reset.
    if (error == WSAECONNREFUSED || error == WSAECONNRESET) return {};
    // An interrupted call sent nothing, so the same datagram is tried again.
    if (error == WSAEINTR) continue;
    return make_error("sending a datagram failed: " + os_error_text(error));
  }
}

Status SendSocket::send_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    // Needs no flag against SIGPIPE, which Windows does not have: a closed connection shows up as
    // SOCKET_ERROR.
    const int n = send(state_->socket, reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return make_error("the USB stream broke: " + last_error_text());
    }
    // Drops what was accepted, so the next round starts at the first unsent byte; an empty span
    // ends the loop.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string SendSocket::peer() const {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  // The numeric flags avoid a reverse name lookup, so this does not wait on the network. The
  // result is not checked: the "?" texts are there for a failed call.
  getnameinfo(reinterpret_cast<const sockaddr*>(&state_->to), state_->to_length, host, sizeof host,
              port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  const bool v6 = state_->to.ss_family == AF_INET6;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
}

}  // namespace quorvel::phone
