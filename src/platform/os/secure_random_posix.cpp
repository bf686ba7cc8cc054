/*
 * Fills buffers from OpenSSL's generator, turning to the kernel's getrandom only when RAND_bytes
 * does not return 1.
 */
#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/os/secure_random.h"

namespace quorvel {
namespace {

// The kernel's generator, for the case OpenSSL's DRBG cannot be seeded.
bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // It may deliver fewer bytes than asked or be interrupted by a signal, so each pass resumes at
    // `done` until the span is full.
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

bool fill_secure_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  return fill_from_kernel(out);
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace quorvel
