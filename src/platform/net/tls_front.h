// TLS in front of a plain server on loopback: listens on TCP at a port on
// every IPv4 address, ends each connection's TLS here with OpenSSL, and
// carries its bytes both ways to 127.0.0.1 at the inner port.
//
// Why not the HTTP library's own TLS: Debian's civetweb loads OpenSSL at run
// time and, for every connection, calls SSL_get_peer_certificate, which
// OpenSSL 3 no longer exports; the call goes to a null pointer.
//
// The inner server sees every carried connection come from 127.0.0.1;
// peer_of() names the real peer by the local port of the carrying socket,
// and names nobody for a connection that did not come through here (any
// program of this computer can reach the inner port directly).
//
// Threads: one accepts, one carries each connection (at most 16 at a time;
// beyond that a new connection is closed at once). Destroying the front
// closes every connection and returns once its threads have ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvel::net {

struct TlsIdentityPem {
  std::string certificate_pem;
  std::string key_pem;
};

class TlsFront {
 public:
  // Each connection's bytes to the inner server pass a RequestGuard
  // (request_guard.h) that lets WebSocket frames of at most `max_frame`
  // bytes through, and cuts the connection at anything else it refuses.
  // Failure: the certificate or key cannot be used, or the port cannot be
  // bound ("cannot listen on TCP port 47801: Address already in use (os
  // error 98)").
  static Result<std::unique_ptr<TlsFront>> start(std::uint16_t port, std::uint16_t inner_port,
                                                 const TlsIdentityPem& identity,
                                                 std::uint64_t max_frame);
  virtual ~TlsFront() = default;

  // The address ("192.168.1.31") of the peer whose connection reaches the
  // inner server from `local_port` on 127.0.0.1; nothing for any other.
  virtual std::optional<std::string> peer_of(std::uint16_t local_port) const = 0;
};

// Opens a TCP connection to 127.0.0.1:port and closes it at once (to wake
// a server that waits for connections).
void knock(std::uint16_t port);

}  // namespace quorvel::net
