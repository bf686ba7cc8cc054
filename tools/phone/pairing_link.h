// The phone's side of the pairing link: what the phone reads from the QR
// code or the link text it was given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::phone {

using SealKey = std::array<std::uint8_t, 32>;

struct PairingLink {
  std::string host;    // the h value as written (an IPv4 address)
  std::uint16_t port;  // the p value
  SealKey key;         // the k value, decoded
};

// Reads "quorvel://pair?h=<host>&p=<port>&k=<key text>". The three values
// may come in any order but each exactly once; the key text must be the
// 43-character base64url form (no padding) of 32 bytes. Error texts say
// what is wrong without repeating the key.
Result<PairingLink> parse_pairing_link(std::string_view link);

// Decodes base64url without padding (RFC 4648 section 5) of exactly 32
// bytes, rejecting any other length, alphabet or non-zero trailing bits.
Result<SealKey> decode_key_text(std::string_view text);

}  // namespace quorvel::phone
