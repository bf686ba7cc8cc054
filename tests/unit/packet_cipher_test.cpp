/*
 * Checks that the packet cipher opens correctly sealed AES-256-GCM packets and rejects the
 * altered, short and foreign ones tried here. A packet is a 12-byte nonce, the ciphertext and a
 * 16-byte tag, so it is 28 bytes longer than its frame. Sealed input comes either from fixed known
 * answers or from a Python script run as a child process, which gets the key in hex and prints
 * pairs of packet and frame. The tests then compare what open returns with the frame, or expect no
 * value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"
#include "support/command_output.h"
#include "support/hex.h"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::from_hex;
using testing::to_hex;

// The hex text must decode to at least kSize bytes, because the span takes that many from the
// vector without looking at its length.
PairingKey key_from_hex(const std::string& hex) {
  const Bytes bytes = from_hex(hex);
  return PairingKey(
      std::span<const std::uint8_t, PairingKey::kSize>(bytes.data(), PairingKey::kSize));
}

struct Sealed {
  Bytes packet;
  Bytes frame;
};

// Frames of the given lengths sealed under `key` by python3-cryptography.
std::vector<Sealed> seal_with_reference(const PairingKey& key, const std::vector<int>& lengths,
                                        bool same_nonce = false) {
  std::string command =
      "/usr/bin/python3 " +
      test::shell_quote(std::string(QUORVEL_SOURCE_DIR) + "/tests/unit/cipher_reference_seal.py") +
      " " + to_hex(key.bytes()) + (same_nonce ? " fixed" : " random");
  for (int length : lengths) command += " " + std::to_string(length);
  const test::CommandOutput run = test::command_output(command);
  // Expectations that let the function continue are used here, as gtest's ASSERT macros need a
  // function returning void. Callers that index the result check its size themselves.
  EXPECT_EQ(run.exit_code, 0) << command;

  std::vector<Sealed> sealed;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each line holds packet and frame in hex with a space between. For an empty frame the space
    // ends the line; substr then starts at the string's length, which is still valid and yields an
    // empty string.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    sealed.push_back({from_hex(line.substr(0, space)), from_hex(line.substr(space + 1))});
  }
  EXPECT_EQ(sealed.size(), lengths.size());
  return sealed;
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to
// 15: AES-256, 96-bit IV, no additional data.
struct KnownAnswer {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(PacketCipher, OpensPublishedGcmVectors) {
  for (const KnownAnswer& v : kKnownAnswers) {
    const auto cipher = PacketCipher::create(key_from_hex(v.key));
    // Joining the parts gives the packet layout; case 13 has no ciphertext and comes to 12 + 16 =
    // 28 bytes.
    const Bytes packet = from_hex(std::string(v.iv) + v.ciphertext + v.tag);
    const auto frame = cipher->open(packet);
    ASSERT_TRUE(frame.has_value()) << v.name;
    EXPECT_EQ(to_hex(*frame), v.plaintext) << v.name;
  }
}

TEST(PacketCipher, OpensWhatAnIndependentImplementationSealed) {
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  // Empty, partial blocks, whole blocks, typical Opus frames and the largest
  // frame a 4096-byte datagram can carry.
  const std::vector<int> lengths = {0, 1, 9, 15, 16, 17, 31, 32, 33, 69, 129, 1000, 4096 - 28};
  for (const Sealed& s : seal_with_reference(key, lengths)) {
    // A separate copy is opened so that a decryption in place would show up against the untouched
    // original.
    const Bytes received = s.packet;
    const auto frame = cipher->open(received);
    ASSERT_TRUE(frame.has_value()) << "frame of " << s.frame.size() << " bytes";
    EXPECT_EQ(*frame, s.frame);
    EXPECT_EQ(received, s.packet) << "the received buffer must stay as it was";
  }
}

TEST(PacketCipher, DropsEveryPacketWithOneBitChanged) {
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  // A 20 ms Opus frame with its 8-byte header, and an empty frame (nonce and
  // tag only).
  for (const Sealed& s : seal_with_reference(key, {68, 0})) {
    ASSERT_TRUE(cipher->open(s.packet).has_value());
    // The frame of 68 bytes makes a 96-byte packet and so 768 flips; the empty one makes 28 bytes
    // and 224 flips. Nonce, ciphertext and tag are all covered.
    for (std::size_t bit = 0; bit < s.packet.size() * 8; ++bit) {
      Bytes altered = s.packet;
      // Bit 13, for example, is byte 1 with mask 0x20.
      altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(cipher->open(altered).has_value())
          << "bit " << bit << " of a " << s.packet.size() << "-byte packet";
    }
    // The cipher still opens the intact packet after all those failures.
    EXPECT_EQ(cipher->open(s.packet), s.frame);
  }
}

TEST(PacketCipher, PacketLengthsAroundTheMinimum) {
  const auto cipher = PacketCipher::create(PairingKey::generate());
  // Lengths below 28 cannot hold nonce and tag; 28 and 29 can, and must fail on the tag instead.
  for (std::size_t length : {0u, 1u, 12u, 13u, 16u, 27u, 28u, 29u}) {
    const Bytes junk(length, 0x5a);
    EXPECT_FALSE(cipher->open(junk).has_value()) << length << " bytes never sealed";
  }
  // A sealed 28-byte packet is nonce and tag alone: an empty frame.
  const KnownAnswer& empty = kKnownAnswers[0];
  const auto zero_key_cipher = PacketCipher::create(key_from_hex(empty.key));
  const Bytes packet = from_hex(std::string(empty.iv) + empty.tag);
  ASSERT_EQ(packet.size(), 28u);
  const auto frame = zero_key_cipher->open(packet);
  ASSERT_TRUE(frame.has_value());
  // An empty frame is a value holding no bytes, distinct from the missing value that marks a
  // rejected packet.
  EXPECT_TRUE(frame->empty());
  // Cut short by one byte from either end, it no longer opens.
  EXPECT_FALSE(zero_key_cipher->open(std::span(packet).first(27)).has_value());
  EXPECT_FALSE(zero_key_cipher->open(std::span(packet).last(27)).has_value());
}

TEST(PacketCipher, OpensRepeatedNoncesInAnyOrder) {
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  const std::vector<Sealed> sealed = seal_with_reference(key, {40, 72, 40}, /*same_nonce=*/true);
  ASSERT_EQ(sealed.size(), 3u);
  ASSERT_TRUE(std::equal(sealed[0].packet.begin(), sealed[0].packet.begin() + 12,
                         sealed[1].packet.begin()));
  // Going back to packet 0 and running the order twice shows that open does not depend on the
  // order of packets and does not refuse a nonce it has seen before.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i : {2u, 0u, 1u, 0u})
      EXPECT_EQ(cipher->open(sealed[i].packet), sealed[i].frame);
  }
}

TEST(PacketCipher, DropsPacketsSealedForAnotherRun) {
  const PairingKey earlier = PairingKey::generate();
  const PairingKey current = PairingKey::generate();
  const auto cipher = PacketCipher::create(current);
  const std::vector<Sealed> stale = seal_with_reference(earlier, {0, 9, 68, 300});
  for (const Sealed& s : stale) EXPECT_FALSE(cipher->open(s.packet).has_value());
  // ... while the earlier run's own cipher opens every one of them.
  const auto earlier_cipher = PacketCipher::create(earlier);
  for (const Sealed& s : stale) EXPECT_EQ(earlier_cipher->open(s.packet), s.frame);
}

TEST(PacketCipher, WorksOnAfterTheKeyItWasMadeFromIsGone) {
  std::unique_ptr<PacketCipher> cipher;
  Bytes key_bytes;
  {
    PairingKey key = PairingKey::generate();
    key_bytes.assign(key.bytes().begin(), key.bytes().end());
    cipher = PacketCipher::create(key);
  }
  // The key is rebuilt from the saved bytes, since the object that the cipher was made from was
  // destroyed with the block above.
  const std::vector<Sealed> sealed = seal_with_reference(
      PairingKey(std::span<const std::uint8_t, 32>(key_bytes.data(), 32)), {50});
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(cipher->open(sealed[0].packet), sealed[0].frame);
}

}  // namespace
}  // namespace quorvel
