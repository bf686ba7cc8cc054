// Opening sealed packets on CNG: the published GCM test vectors for a
// 256-bit key, and packets sealed by python3-cryptography (an independent
// implementation), with every kind of damage refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"
#include "support/hex.h"

namespace quorvel {
namespace {

using testing::from_hex;

struct Sealed {
  std::string key;
  std::string nonce;
  std::string frame;
  std::string ciphertext_and_tag;
};

const std::vector<Sealed> kVectors = {
    // McGrew and Viega's GCM test cases 13 and 14.
    {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    // Sealed by python3-cryptography's AESGCM with the key 00 01 ... 1f.
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", std::string(24, '0'), "",
     "f05d76ae4ab99fe5a6f69b3148c2363d"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "070707070707070707070707",
     "00010203040506070000002a68656c6c6f206f707573",
     "0f6ba45f6b0ad1f3c69d13aae83498f7ce7ce203fd84eb4e27ca7f0a65c49f34bcf7aba02749"},
};

std::unique_ptr<PacketCipher> cipher_for(const std::string& key_hex) {
  const std::vector<std::uint8_t> bytes = from_hex(key_hex);
  return PacketCipher::create(PairingKey(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
}

std::vector<std::uint8_t> packet_of(const Sealed& v) {
  std::vector<std::uint8_t> packet = from_hex(v.nonce);
  const std::vector<std::uint8_t> rest = from_hex(v.ciphertext_and_tag);
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

TEST(CngPacketCipher, OpensWhatOthersSealed) {
  for (const Sealed& v : kVectors) {
    const auto opened = cipher_for(v.key)->open(packet_of(v));
    ASSERT_TRUE(opened.has_value()) << v.ciphertext_and_tag;
    EXPECT_EQ(*opened, from_hex(v.frame));
  }
}

TEST(CngPacketCipher, RefusesEveryAlteredBitAndShortPackets) {
  const Sealed& v = kVectors[3];
  const auto cipher = cipher_for(v.key);
  const std::vector<std::uint8_t> packet = packet_of(v);
  for (std::size_t i = 0; i < packet.size() * 8; ++i) {
    std::vector<std::uint8_t> damaged = packet;
    damaged[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(cipher->open(damaged).has_value()) << "bit " << i;
  }
  EXPECT_FALSE(cipher->open(std::span(packet).first(27)).has_value());
  EXPECT_FALSE(cipher_for(kVectors[0].key)->open(packet).has_value());  // another key
}

}  // namespace
}  // namespace quorvel
