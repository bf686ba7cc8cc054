#include "receiver/pairing_key.h"

#include <cstdlib>

#include "platform/os/secure_random.h"

namespace quorvel {

PairingKey PairingKey::generate() {
  PairingKey key;
  if (fill_secure_random(key.bytes_)) return key;
  // No secure random source at all. A predictable key would let anyone on
  // the network feed audio into the run, and making a key cannot report an
  // error, so refusing to go on is the only sound answer.
  std::abort();
}

PairingKey::PairingKey(std::span<const std::uint8_t, kSize> bytes) {
  for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
}

PairingKey::PairingKey(PairingKey&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}

PairingKey& PairingKey::operator=(PairingKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

PairingKey::~PairingKey() {
  wipe();
}

void PairingKey::wipe() {
  secure_wipe(bytes_);
}

}  // namespace quorvel
