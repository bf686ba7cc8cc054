// The phone's two sockets: datagrams to one address (WiFi) and a TCP stream
// to one IPv4 address (USB, as adb reverse delivers the phone's connection
// to the desktop's loopback). One file per platform (BSD sockets, Winsock)
// behind this, so the senders' framing and faults are written once.
//
// Threads: one thread at a time. Failure: texts that end in the system's
// error ("... (os error N)").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace quorvel::phone {

class SendSocket {
 public:
  SendSocket(SendSocket&&) noexcept;
  SendSocket& operator=(SendSocket&&) noexcept;
  ~SendSocket();

  // A UDP socket toward `host` (a name, or an IPv4 or IPv6 address; a
  // link-local IPv6 address names its interface after "%", e.g.
  // "fe80::1%eth0") and `port`.
  static Result<SendSocket> udp_to(const std::string& host, std::uint16_t port);

  // A TCP connection to the IPv4 address of `host`, each write leaving at
  // once as the phone's do; or, when the peer refused it or a signal cut it
  // short (worth trying again), why not.
  struct Attempt;
  static Result<Attempt> connect_tcp(const std::string& host, std::uint16_t port);

  // One datagram. Nobody listening yet is no failure: a phone keeps
  // sending into the void until the host starts.
  Status send_datagram(std::span<const std::uint8_t> datagram) const;

  // Every byte, in as many writes as it takes; a peer that went away is
  // a failure, never a signal that ends the process.
  Status send_all(std::span<const std::uint8_t> bytes) const;

  // The peer as "127.0.0.1:47801" or "[::1]:47801".
  std::string peer() const;

  // The platform's socket and the peer's address; opaque to users.
  struct State;

 private:
  explicit SendSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct SendSocket::Attempt {
  std::optional<SendSocket> connected;
  std::string refusal;  // when not connected, e.g. "Connection refused (os error 111)"
};

}  // namespace quorvel::phone
