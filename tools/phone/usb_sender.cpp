/*
 * Frames packets for a TCP stream, each as a two-byte length followed by its body, and gathers
 * frames in a buffer until a batch is full. The flush writes the batch in one go or in small
 * pieces, as the shape asks. One chosen frame can be spoiled on purpose, by a false length or by
 * closing the stream inside it. finish must follow the last send, or a partly filled batch is
 * never written. The factory keeps connecting until a host answers, time runs out or a stop is
 * requested.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "packet_sender.h"
#include "send_socket.h"

namespace quorvel::phone {
namespace {

using namespace std::chrono_literals;

class UsbSender final : public PacketSender {
 public:
  UsbSender(SendSocket socket, const UsbStreamShape& shape)
      : socket_(std::move(socket)), peer_(socket_->peer()), shape_(shape) {}

  Result<bool> send(std::span<const std::uint8_t> packet) override {
    if (!socket_) return false;
    ++records_;
    // records_ was just incremented, so counting starts at 1: a fault_at of 1 strikes the first
    // packet.
    const bool strike = records_ == shape_.fault_at;
    const std::uint32_t length = strike && shape_.bad_length
                                     ? *shape_.bad_length
                                     : static_cast<std::uint32_t>(packet.size());
    // High byte first: a length of 300 goes out as 0x01 0x2C. The field has 16 bits, so a packet
    // must not exceed 65535 bytes.
    pending_.push_back(static_cast<std::uint8_t>(length >> 8));
    pending_.push_back(static_cast<std::uint8_t>(length));

    if (strike && shape_.close_mid_frame) {
      // At least one byte of the body goes out, and at least one stays back.
      const std::size_t part = packet.size() <= 1 ? 0 : std::max<std::size_t>(1, packet.size() / 2);
      pending_.insert(pending_.end(), packet.begin(), packet.begin() + static_cast<long>(part));
      // Whole frames still waiting in the batch leave first, ahead of the cut one. Closing comes
      // after, so the host sees the stream end inside this frame.
      if (Status s = flush(); !s) return std::move(s).take_error();
      socket_.reset();
      return false;
    }
    pending_.insert(pending_.end(), packet.begin(), packet.end());
    if (strike && shape_.bad_length) fault_sent_ = true;
    // A pack of 0 or 1 flushes after every packet.
    if (++pending_records_ >= shape_.pack) {
      if (Status s = flush(); !s) return std::move(s).take_error();
    }
    return true;
  }

  Status finish() override {
    // Makes a second call harmless, as well as a call after send has closed the stream.
    if (!socket_) return {};
    Status s = flush();
    socket_.reset();
    return s;
  }

  bool fault_sent() const override { return fault_sent_; }

  std::string describe() const override { return "USB stream (TCP " + peer_ + ")"; }

 private:
  Status flush() {
    std::span<const std::uint8_t> rest(pending_);
    bool first = true;
    while (!rest.empty()) {
      // With a split of 4, ten bytes leave as 4, 4 and 2, with a pause before the second and third
      // piece. A split of 0 means no splitting.
      const std::size_t piece =
          shape_.split == 0 ? rest.size() : std::min(shape_.split, rest.size());
      // The pause lets each piece leave as a segment of its own, so that the
      // host really reads frames in parts.
      if (!first && shape_.split != 0) std::this_thread::sleep_for(1ms);
      first = false;
      if (Status s = socket_->send_all(rest.first(piece)); !s) return s;
      rest = rest.subspan(piece);
    }
    pending_.clear();
    pending_records_ = 0;
    return {};
  }

  std::optional<SendSocket> socket_;  // none once the stream has ended
  std::string peer_;
  UsbStreamShape shape_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_records_ = 0;
  std::uint64_t records_ = 0;
  bool fault_sent_ = false;
};

}  // namespace

Result<std::unique_ptr<PacketSender>> make_usb_sender(const std::string& host, std::uint16_t port,
                                                      const UsbStreamShape& shape,
                                                      double connect_timeout_s,
                                                      const StopFlag& stop) {
  // The steady clock keeps the timeout right when the system's time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(connect_timeout_s));
  for (;;) {
    auto attempt = SendSocket::connect_tcp(host, port);
    // Only refused or interrupted attempts are repeated; a name that does not resolve, for
    // instance, fails here at once.
    if (!attempt) return std::move(attempt).take_error();
    if (attempt->connected) {
      return std::unique_ptr<PacketSender>(
          std::make_unique<UsbSender>(std::move(*attempt->connected), shape));
    }
    // Checked after the attempt, so even a timeout of 0 tries once. The last refusal gives the
    // reason in the message.
    if (stop.is_set() || std::chrono::steady_clock::now() >= deadline) {
      return make_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                        attempt->refusal);
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace quorvel::phone
