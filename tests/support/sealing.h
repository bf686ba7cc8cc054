// Sealing frames as a paired phone does, with OpenSSL's AES-256-GCM used
// directly, and reading the key back out of a pairing link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::testing {

using SealKey = std::array<std::uint8_t, 32>;
using SealNonce = std::array<std::uint8_t, 12>;

// nonce, ciphertext, 16-byte tag; no additional data.
std::vector<std::uint8_t> seal(const SealKey& key, const SealNonce& nonce,
                               std::span<const std::uint8_t> frame);

// The 32-byte key in the k= field of a "quorvel://pair?..." link or the
// fragment of a browser phone's "https://...#k=" link (base64url without
// padding), or nothing when there is none.
std::optional<SealKey> key_from_link(const std::string& link);

}  // namespace quorvel::testing
