#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/os_error.h"
#include "packet_sender.h"
#include "platform/os/unique_fd.h"

namespace quorvel::phone {
namespace {

class UdpSender final : public PacketSender {
 public:
  UdpSender(UniqueFd socket, UdpAddress to) : socket_(std::move(socket)), to_(to) {}

  Result<bool> send(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::sendto(socket_.get(), packet.data(), packet.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&to_.storage), to_.length);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      // Nobody listening yet is not the sender's problem: a phone keeps
      // sending into the void until the host starts.
      if (errno == ECONNREFUSED) return true;
      return make_error("sending a datagram failed: " + last_os_error_text());
    }
  }

  Status finish() override { return {}; }

  std::string describe() const override {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&to_.storage), to_.length, host, sizeof host,
                port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    const bool v6 = to_.storage.ss_family == AF_INET6;
    return "UDP " + (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
  }

 private:
  UniqueFd socket_;
  UdpAddress to_;
};

}  // namespace

Result<std::unique_ptr<PacketSender>> make_udp_sender(const std::string& host, std::uint16_t port) {
  auto to = resolve_udp(host, port);
  if (!to) return std::move(to).take_error();
  UniqueFd socket(::socket(to->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return make_error("cannot open a UDP socket: " + last_os_error_text());
  return std::unique_ptr<PacketSender>(std::make_unique<UdpSender>(std::move(socket), *to));
}

}  // namespace quorvel::phone
