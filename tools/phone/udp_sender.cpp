/*
 * Sends each packet as one UDP datagram to an address resolved once, when the sender is made.
 * Nothing is held back between calls, so finish has nothing to flush.
 */
#include "packet_sender.h"
#include "send_socket.h"

namespace quorvel::phone {
namespace {

class UdpSender final : public PacketSender {
 public:
  explicit UdpSender(SendSocket socket) : socket_(std::move(socket)) {}

  Result<bool> send(std::span<const std::uint8_t> packet) override {
    if (Status s = socket_.send_datagram(packet); !s) return std::move(s).take_error();
    // False would mean an ended stream, as in the USB sender; UDP has none to end.
    return true;
  }

  Status finish() override { return {}; }

  std::string describe() const override { return "UDP " + socket_.peer(); }

 private:
  SendSocket socket_;
};

}  // namespace

Result<std::unique_ptr<PacketSender>> make_udp_sender(const std::string& host, std::uint16_t port) {
  auto socket = SendSocket::udp_to(host, port);
  if (!socket) return std::move(socket).take_error();
  return std::unique_ptr<PacketSender>(std::make_unique<UdpSender>(std::move(*socket)));
}

}  // namespace quorvel::phone
