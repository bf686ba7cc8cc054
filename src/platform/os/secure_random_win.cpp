/*
 * Fills buffers from the system's preferred random generator, and wipes them.
 */
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "platform/os/secure_random.h"

namespace quorvel {

bool fill_secure_random(std::span<std::uint8_t> out) {
  // The count must fit a ULONG, so a longer span is refused.
  if (out.size() > ULONG_MAX) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace quorvel
