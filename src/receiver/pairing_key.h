// The 32-byte pairing key of one run: made at start, moved to the worker,
// wiped from memory when released.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvel {

class PairingKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A key from the system's cryptographically secure random source.
  static PairingKey generate();
  explicit PairingKey(std::span<const std::uint8_t, kSize> bytes);

  PairingKey(PairingKey&& other) noexcept;
  PairingKey& operator=(PairingKey&& other) noexcept;
  PairingKey(const PairingKey&) = delete;
  PairingKey& operator=(const PairingKey&) = delete;
  ~PairingKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  PairingKey() = default;
  void wipe();
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace quorvel
