#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "receiver/pairing_key.h"

namespace quorvel {
namespace {

std::vector<std::uint8_t> copy_of(const PairingKey& key) {
  return {key.bytes().begin(), key.bytes().end()};
}

TEST(PairingKey, EveryKeyIsNew) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(copy_of(PairingKey::generate())).second);
}

TEST(PairingKey, BytesLookRandom) {
  // 2000 keys give 512000 bits; a fair source puts the share of ones within
  // a few thousandths of one half (the bound here is over 20 sigma), while a
  // stuck byte, a zeroed key or a counter would be far off.
  std::size_t ones = 0;
  std::array<std::size_t, PairingKey::kSize> zero_bytes_at{};
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    const PairingKey key = PairingKey::generate();
    for (std::size_t b = 0; b < PairingKey::kSize; ++b) {
      ones += static_cast<std::size_t>(__builtin_popcount(key.bytes()[b]));
      if (key.bytes()[b] == 0) ++zero_bytes_at[b];
    }
  }
  const double share = static_cast<double>(ones) / (kKeys * PairingKey::kSize * 8.0);
  EXPECT_NEAR(share, 0.5, 0.015);
  // Each position is zero in about 1 key of 256.
  for (std::size_t count : zero_bytes_at) EXPECT_LT(count, 60u);
}

TEST(PairingKey, MovingTakesTheBytesAndWipesTheSource) {
  const std::array<std::uint8_t, PairingKey::kSize> bytes = [] {
    std::array<std::uint8_t, PairingKey::kSize> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }();
  PairingKey original(bytes);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), original.bytes().begin()));

  PairingKey moved(std::move(original));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.bytes().begin()));
  // NOLINTNEXTLINE(bugprone-use-after-move): the wipe is what is checked.
  EXPECT_TRUE(std::all_of(original.bytes().begin(), original.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));

  PairingKey assigned = PairingKey::generate();
  assigned = std::move(moved);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), assigned.bytes().begin()));
  EXPECT_TRUE(std::all_of(moved.bytes().begin(), moved.bytes().end(),  // NOLINT
                          [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvel
