// Loopback sockets for tests that play the phone: a free port, UDP datagrams
// and a TCP stream to 127.0.0.1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::testing {

// A UDP port that was free on all IPv4 interfaces a moment ago.
std::uint16_t free_udp_port();
// A TCP port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_tcp_port();

// Waits up to 10 s until some UDP socket (IPv4 or IPv6) here is bound to
// `port`; false if none was. Reads the kernel's socket table instead of trying
// a bind: a probing bind could win the race against the code under test and
// make its own bind fail.
bool wait_udp_port_in_use(std::uint16_t port);

// A UDP socket bound to 0.0.0.0:port (0: any free port), holding that port
// while it lives; valid() is false when the bind failed.
class BoundUdpSocket {
 public:
  explicit BoundUdpSocket(std::uint16_t port);
  ~BoundUdpSocket();
  BoundUdpSocket(const BoundUdpSocket&) = delete;
  BoundUdpSocket& operator=(const BoundUdpSocket&) = delete;
  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class UdpSender {
 public:
  UdpSender();
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // One datagram to 127.0.0.1:port; false when it could not be sent.
  bool send(std::uint16_t port, std::span<const std::uint8_t> datagram) const;

 private:
  int fd_;
};

// A TCP connection to 127.0.0.1:port, retried until it is accepted or 10 s
// have passed (valid() tells).
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool send_all(std::span<const std::uint8_t> bytes) const;
  // One USB stream record: 2-byte big-endian length, then the body.
  bool send_record(std::span<const std::uint8_t> body) const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace quorvel::testing
