// The responder's one IPv4 socket on port 5353, shared with any other mDNS
// stack on the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "platform/mdns/engine.h"
#include "platform/mdns/network_interfaces.h"

namespace quorvel::mdns {

class MulticastSocket {
 public:
  // Bound to 0.0.0.0:5353 shared with other responders (SO_REUSEADDR, and
  // SO_REUSEPORT on Linux), non-blocking, reporting each packet's interface
  // and destination (IP_PKTINFO), sending with TTL 255 and seeing its own
  // multicasts (as peers on this host do).
  static Result<MulticastSocket> open();

  MulticastSocket(MulticastSocket&& other) noexcept;
  MulticastSocket& operator=(MulticastSocket&& other) noexcept;
  ~MulticastSocket();

  struct Ready {
    bool packet = false;  // receive() has something
    bool woken = false;   // wake() was called since the last wait
  };
  // Waits until a packet arrives, wake() is called or `timeout` passes (an
  // interrupted wait returns early with nothing ready). Socket's thread only.
  Result<Ready> wait(std::chrono::milliseconds timeout);
  // Ends the current or the next wait early. Any thread.
  void wake();

  // Whether other sockets hold port 5353 beside ours, as far as could be
  // seen when it was opened.
  PortSharing sharing() const { return sharing_; }

  // Joins 224.0.0.251 on the interface; joining twice is not an error.
  Status join(unsigned interface_index);
  // Leaves the group there; a vanished interface has left already.
  void leave(unsigned interface_index);

  // Multicasts out of `interface` or unicasts to the packet's destination.
  Status send(const OutgoingPacket& packet, const NetworkInterface* interface);

  struct Received {
    std::vector<std::uint8_t> bytes;
    Endpoint source;
    unsigned interface_index = 0;
    bool to_multicast_group = false;
  };
  // The next waiting packet; nothing when none waits. Packets larger than
  // any DNS message are dropped.
  Result<std::optional<Received>> receive();

 private:
  struct Handles;  // the platform's socket and wake-up signal
  explicit MulticastSocket(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
  std::vector<std::uint8_t> buffer_;
  PortSharing sharing_ = PortSharing::kShared;
};

}  // namespace quorvel::mdns
