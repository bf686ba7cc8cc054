// Carries packets to the host: one UDP datagram each (WiFi), or one
// length-prefixed record each on a TCP stream (USB, as adb reverse
// delivers the phone's connection to the desktop's loopback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/stop_flag.h"

namespace quorvel::phone {

class PacketSender {
 public:
  virtual ~PacketSender() = default;

  // Sends (or, when packing, queues) one packet. Gives true to go on and
  // false when the sender has ended the stream on purpose (a close in the
  // middle of a frame) and takes nothing more.
  virtual Result<bool> send(std::span<const std::uint8_t> packet) = 0;

  // Sends whatever is still queued and ends the stream.
  virtual Status finish() = 0;

  // True once a deliberate fault (a bad length) has gone out; the host is
  // then expected to drop the connection.
  virtual bool fault_sent() const { return false; }

  // For the start line, e.g. "UDP 127.0.0.1:47801".
  virtual std::string describe() const = 0;
};

// Datagrams to `host` (a name, or an IPv4 or IPv6 address; a link-local
// IPv6 address names its interface after "%", e.g. "fe80::1%eth0").
Result<std::unique_ptr<PacketSender>> make_udp_sender(const std::string& host, std::uint16_t port);

// How the USB stream is cut into writes, and the faults it carries.
struct UsbStreamShape {
  std::size_t split = 0;         // at most this many bytes per write, 1 ms apart; 0: no limit
  std::size_t pack = 1;          // records per write
  bool close_mid_frame = false;  // at record fault_at: half of it, then close
  std::optional<std::uint32_t> bad_length;  // at record fault_at: this length instead
  std::uint64_t fault_at = 50;              // counting records from 1
};

// Connects to the IPv4 address of host:port, trying again every 100 ms
// while the connection is refused, for up to `connect_timeout_s` seconds or
// until `stop` is set.
Result<std::unique_ptr<PacketSender>> make_usb_sender(const std::string& host, std::uint16_t port,
                                                      const UsbStreamShape& shape,
                                                      double connect_timeout_s,
                                                      const StopFlag& stop);

}  // namespace quorvel::phone
