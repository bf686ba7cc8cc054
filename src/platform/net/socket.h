// The sockets of the two transports and the host address probe: UDP on
// every address, one TCP listener on loopback, bounded waits, and the
// route probe. One file per platform (BSD sockets, Winsock) behind this.
//
// Threads: a Socket belongs to one thread at a time. Failure: every call
// that can fail gives the system's error text ("<message> (os error N)").
// Waits are bounded by their argument; nothing here retries for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace quorvel::net {

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const;
  // Closes it now (the destructor does otherwise).
  void close();

  // UDP bound to `port` on every address of both stacks: one IPv6 socket
  // that also takes IPv4, or IPv4 alone where the system has IPv6 off.
  static Result<Socket> bind_udp_any(std::uint16_t port);

  // A TCP listener on 127.0.0.1:port (backlog 1) whose accept() never blocks.
  // Binding again right after a run whose connection lingers must work.
  static Result<Socket> listen_tcp_loopback(std::uint16_t port);

  // True when something can be read (or accepted) within `timeout`; false
  // when the time ran out or an interruption woke the wait early.
  Result<bool> wait_readable(std::chrono::milliseconds timeout) const;

  // A waiting connection, or nothing when none waits (or one vanished
  // before it was taken). The connection blocks on reads.
  Result<std::optional<Socket>> accept() const;

  // One datagram into `buffer`: its length; nothing when none is waiting or
  // it was longer than `buffer` (it is then dropped). `from`, when given,
  // gets the sender's address as text ("192.168.1.31"; an IPv4 sender on
  // the IPv6 socket reads as IPv4).
  Result<std::optional<std::size_t>> receive_datagram(std::span<std::uint8_t> buffer,
                                                      std::string* from = nullptr) const;

  // Stream bytes into `buffer`: how many (0 once the peer closed); nothing
  // when none is waiting right now.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) const;

 private:
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a SOCKET (Winsock)
};

// The local IPv4 address the system would send from toward `target` (dotted
// decimal), found by connecting a UDP socket, which sends nothing; nothing
// when there is no route.
std::optional<std::string> local_ipv4_toward(const char* target, std::uint16_t port);

}  // namespace quorvel::net
