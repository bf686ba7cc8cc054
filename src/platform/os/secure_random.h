// The system's cryptographically secure random bytes, and wiping secrets.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel {

// Fills `out` from the system's secure generator. False when no secure
// source answers (the caller must not fall back to anything weaker).
// Any thread.
bool fill_secure_random(std::span<std::uint8_t> out);

// Overwrites `bytes` with zeros in a way the compiler may not leave out.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace quorvel
