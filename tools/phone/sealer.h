// Seals frames as a paired phone does: AES-256-GCM under the pairing key, a
// fresh random 96-bit nonce per packet, no additional data. A sealed packet
// is nonce (12) || ciphertext (frame length) || tag (16).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "pairing_link.h"

namespace quorvel::phone {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class Sealer {
 public:
  // Keeps its own copy of the key, wiped when the sealer goes.
  explicit Sealer(const SealKey& key);
  // A sealer under a random key that no host holds.
  static Result<Sealer> with_random_key();

  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

  // One sealed packet for one frame. Fails only when the system's random
  // source or the cipher library fails.
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> frame) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace quorvel::phone
