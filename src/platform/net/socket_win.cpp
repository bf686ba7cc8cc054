// Winsock. A datagram longer than the buffer fails its receive with
// WSAEMSGSIZE (the first bytes are read, the rest discarded): the same drop
// as MSG_TRUNC on Linux.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <utility>

#include "common/os_error.h"
#include "platform/net/address_text.h"
#include "platform/net/socket.h"
#include "platform/net/winsock.h"

// Not in mingw-w64's headers; the value is Windows' own (mstcpip.h).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace quorvel::net {
namespace {

SOCKET raw(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

std::string last_error_text() {
  return os_error_text(WSAGetLastError());
}

// Not inherited by the programs we start (adb, whose server outlives the
// run), which would otherwise hold the port after we close it.
SOCKET open_socket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool ipv6_unavailable(int error) {
  return error == WSAEAFNOSUPPORT || error == WSAEPROTONOSUPPORT || error == WSAEADDRNOTAVAIL;
}

// Without this a datagram answered by ICMP "port unreachable" makes the
// next receive fail with WSAECONNRESET, which would end a run because a
// phone went away.
void ignore_port_unreachable(SOCKET s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

// Windows lets a second socket bind a port that another holds unless the
// first asks for it alone; a receiver must see "port in use" instead of
// sharing the phone's packets with another program.
void bind_exclusively(SOCKET s) {
  const BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

// Receives never block (a datagram a wait saw may be gone by the read).
Status prepare_datagrams(SOCKET s) {
  ignore_port_unreachable(s);
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return make_error(last_error_text());
  return {};
}

}  // namespace

bool stream_receive_waits(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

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
  return handle_ != -1 && raw(handle_) != INVALID_SOCKET;
}

void Socket::close() {
  if (valid()) closesocket(raw(std::exchange(handle_, -1)));
  handle_ = -1;
}

Result<Socket> Socket::bind_udp_any(std::uint16_t port) {
  if (Status s = winsock_ready(); !s) return s.take_error();
  // One IPv6 socket that also takes IPv4, as on Linux; IPv4 alone where
  // the system has no IPv6.
  Socket socket(static_cast<std::intptr_t>(open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)));
  if (socket.valid()) {
    const DWORD v6_only = 0;
    const bool dual = setsockopt(raw(socket.handle_), IPPROTO_IPV6, IPV6_V6ONLY,
                                 reinterpret_cast<const char*>(&v6_only), sizeof v6_only) == 0;
    if (dual) {
      bind_exclusively(raw(socket.handle_));
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(port);
      if (bind(raw(socket.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          0) {
        if (Status s = prepare_datagrams(raw(socket.handle_)); !s) return s.take_error();
        return socket;
      }
      if (!ipv6_unavailable(WSAGetLastError())) return make_error(last_error_text());
    }
  } else if (!ipv6_unavailable(WSAGetLastError())) {
    return make_error(last_error_text());
  }
  Socket v4(static_cast<std::intptr_t>(open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  if (!v4.valid()) return make_error(last_error_text());
  bind_exclusively(raw(v4.handle_));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(raw(v4.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error(last_error_text());
  }
  if (Status s = prepare_datagrams(raw(v4.handle_)); !s) return s.take_error();
  return v4;
}

Result<Socket> Socket::listen_tcp_loopback(std::uint16_t port) {
  if (Status s = winsock_ready(); !s) return s.take_error();
  Socket socket(static_cast<std::intptr_t>(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!socket.valid()) return make_error(last_error_text());
  const SOCKET s = raw(socket.handle_);
  // Windows binds a port in TIME_WAIT without SO_REUSEADDR, which there
  // would let another program take a port we hold.
  bind_exclusively(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
    return make_error(last_error_text());
  }
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return make_error(last_error_text());
  return socket;
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
  WSAPOLLFD waiting{raw(handle_), POLLRDNORM, 0};
  const int ready = WSAPoll(&waiting, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return false;
    return make_error(last_error_text());
  }
  return ready > 0;
}

Result<std::optional<Socket>> Socket::accept() const {
  const SOCKET s = ::accept(raw(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET) {
      return std::optional<Socket>();
    }
    return make_error(last_error_text());
  }
  Socket connection(static_cast<std::intptr_t>(s));
  // Whether an accepted socket takes WSA_FLAG_NO_HANDLE_INHERIT from its
  // listener is not documented; it is said here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket inherits the listener's non-blocking mode.
  u_long blocking = 0;
  if (ioctlsocket(s, FIONBIO, &blocking) != 0) return make_error(last_error_text());
  return std::optional<Socket>(std::move(connection));
}

Result<std::optional<std::size_t>> Socket::receive_datagram(std::span<std::uint8_t> buffer,
                                                            std::string* from) const {
  sockaddr_storage sender{};
  int sender_size = sizeof sender;
  const int n = recvfrom(raw(handle_), reinterpret_cast<char*>(buffer.data()),
                         static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&sender),
                         &sender_size);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error == WSAEMSGSIZE || error == WSAEWOULDBLOCK || error == WSAEINTR) {
      return std::optional<std::size_t>();
    }
    return make_error(last_error_text());
  }
  if (from != nullptr) *from = address_text(sender);
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<std::size_t>> Socket::receive(std::span<std::uint8_t> buffer) const {
  const int n = recv(raw(handle_), reinterpret_cast<char*>(buffer.data()),
                     static_cast<int>(buffer.size()), 0);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (stream_receive_waits(error)) return std::optional<std::size_t>();
    return make_error(last_error_text());
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

std::optional<std::string> local_ipv4_toward(const char* target, std::uint16_t port) {
  if (!winsock_ready()) return std::nullopt;
  const SOCKET s = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  sockaddr_in local{};
  int length = sizeof local;
  std::optional<std::string> found;
  if (inet_pton(AF_INET, target, &to.sin_addr) == 1 &&
      connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      length >= static_cast<int>(sizeof local) && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) found = text;
  }
  closesocket(s);
  return found;
}

}  // namespace quorvel::net
