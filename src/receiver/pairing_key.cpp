#include "receiver/pairing_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quorvel {

namespace {

// The kernel's generator, for the case OpenSSL's DRBG cannot be seeded.
bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

PairingKey PairingKey::generate() {
  PairingKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) == 1) return key;
  if (fill_from_kernel(key.bytes_)) return key;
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
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace quorvel
