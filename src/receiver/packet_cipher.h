// Opening sealed packets: AES-256-GCM under the run's pairing key.
//
// Sealed packet: 12-byte nonce, ciphertext (as long as the frame), 16-byte
// tag; no additional authenticated data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "receiver/pairing_key.h"

namespace quorvel {

class PacketCipher {
 public:
  // Sets up the key schedule and GHASH key once for the run. Cannot fail.
  static std::unique_ptr<PacketCipher> create(const PairingKey& key);
  virtual ~PacketCipher() = default;

  // The plaintext frame, or nothing for a packet under 28 bytes, one sealed
  // under another key or altered in any bit. Tags compare in constant time.
  // Keeps no state between packets (a repeated nonce opens again).
  virtual std::optional<std::vector<std::uint8_t>> open(
      std::span<const std::uint8_t> packet) const = 0;
};

}  // namespace quorvel
