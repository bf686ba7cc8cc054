#include "receiver/host_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Any address outside the local network serves: the route to it is the one
// phones on the LAN can reach us by. Connecting a UDP socket only asks the
// kernel for that route; no packet leaves.
constexpr const char* kProbeTarget = "1.1.1.1";
constexpr std::uint16_t kProbePort = 80;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string routed_address() {
  const Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return {};

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return {};

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kProbePort);
  if (::inet_pton(AF_INET, kProbeTarget, &target.sin_addr) != 1) return {};
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return {};
  }

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      length < sizeof local || local.sin_family != AF_INET ||
      local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

std::string host_address(bool usb) {
  if (usb) return kLoopback;
  std::string address = routed_address();
  return address.empty() ? kLoopback : address;
}

}  // namespace quorvel
