/*
 * Gives tests the sending side of IPv4 loopback traffic, and ports to send to. The port finders
 * let the kernel choose a port, read it back and release it for the code under test to bind. As
 * that bind may come later, a test can wait until a UDP port appears in the kernel's tables, while
 * the TCP client simply retries its connect. Each socket class owns one descriptor, -1 standing
 * for none, and closes it on destruction.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::testing {
namespace {

sockaddr_in ipv4(std::uint32_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// Returns 0 when any step fails. The port is not reserved on return, so the caller should bind it
// soon.
std::uint16_t free_port(int type, std::uint32_t host) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Port 0 asks the kernel to pick one; getsockname then overwrites this address with the choice.
  sockaddr_in a = ipv4(host, 0);
  std::uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool udp_port_in_use(std::uint16_t port) {
  // Lines of "sl local_address:port ..." with the port in hex; a dual-stack
  // socket is listed only in the IPv6 table.
  for (const char* name : {"/proc/net/udp", "/proc/net/udp6"}) {
    // A table that cannot be opened yields no lines and so counts as having no match.
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      // The port follows the last colon: 00000000:1F90 gives hex 1F90, which is 8080.
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::uint16_t free_udp_port() {
  return free_port(SOCK_DGRAM, INADDR_ANY);
}
std::uint16_t free_tcp_port() {
  return free_port(SOCK_STREAM, INADDR_LOOPBACK);
}

bool wait_udp_port_in_use(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!udp_port_in_use(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

BoundUdpSocket::BoundUdpSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a = ipv4(INADDR_ANY, port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  // Stored only after both calls succeeded, so a failure leaves valid() false and port() 0.
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

BoundUdpSocket::~BoundUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSender::UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSender::send(std::uint16_t port, std::span<const std::uint8_t> datagram) const {
  const sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
  // Without a socket fd_ is -1, sendto fails and the result is false.
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

TcpClient::TcpClient(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, because POSIX leaves the state of a socket unspecified after a
    // failed connect.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      fd_ = fd;
      return;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TcpClient::~TcpClient() {
  close();
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing, and turns valid() false.
  fd_ = -1;
}

bool TcpClient::send_all(std::span<const std::uint8_t> bytes) const {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, so the loop goes on from what was sent.
    // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool TcpClient::send_record(std::span<const std::uint8_t> body) const {
  // The body may have at most 65535 bytes to fit this length; 300 bytes (0x012C) are announced as
  // 01 2C.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size() & 0xFF)};
  return send_all(length) && send_all(body);
}

}  // namespace quorvel::testing
