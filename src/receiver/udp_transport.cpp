/*
 * Runs the receive loop on the calling thread, each turn pairing one bounded wait with at most one
 * read, so the stop flag and on_poll get their turn even under constant traffic.
 */
#include "receiver/udp_transport.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/net/socket.h"

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds kPollWait{200};

}  // namespace

Status run_udp(std::uint16_t port, const StopFlag& stop, const PacketHandler& on_packet) {
  // Capturing on_packet by reference holds because this call returns only after the loop has
  // ended.
  return run_udp(
      port, stop,
      [&on_packet](std::span<const std::uint8_t> packet, const std::string&) { on_packet(packet); },
      [] {});
}

Status run_udp(std::uint16_t port, const StopFlag& stop, const SourcedPacketHandler& on_packet,
               const PollHandler& on_poll) {
  auto bound = net::Socket::bind_udp_any(port);
  if (!bound) return std::move(bound).take_error();
  const net::Socket socket = std::move(bound).value();

  std::vector<std::uint8_t> buffer(kMaxPacketBytes, 0);
  std::string source;

  for (;;) {
    if (stop.is_set()) return {};

    Result<bool> ready = socket.wait_readable(kPollWait);
    if (!ready) return std::move(ready).take_error();
    // Comes before the readiness check so that a timed-out wait polls too.
    on_poll();
    if (!*ready) continue;

    // A datagram longer than the buffer is dropped like any other bad
    // packet instead of ending the run.
    Result<std::optional<std::size_t>> received = socket.receive_datagram(buffer, &source);
    if (!received) return std::move(received).take_error();
    // No value means nothing to hand on; a value of 0 still reaches on_packet, as an empty span.
    if (!*received) continue;
    on_packet(std::span<const std::uint8_t>(buffer.data(), **received), source);
  }
}

}  // namespace quorvel
