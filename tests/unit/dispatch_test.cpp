/*
 * Follows packets from the wire to the playout buffer: with a cipher each is opened first, without
 * one it is taken as the frame itself, and the decoder then queues its samples. PCM mode keeps the
 * expected output exact, since a 16-bit sample divided by 32768 is exact in a float. Packets that
 * are refused show up only as missing samples, so the tests drain the buffer and compare all it
 * held.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "receiver/dispatch.h"
#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"
#include "receiver/playout_buffer.h"
#include "support/event_recorder.h"
#include "support/opus_packets.h"
#include "support/sealing.h"

namespace quorvel {
namespace {

using testing::make_frame;
using testing::pcm_payload;
using testing::RecordingSink;
using testing::seal;

using Bytes = std::vector<std::uint8_t>;

// One receiving chain with its own decoder and mono buffer. The buffer has no practical upper
// limit, so a sample that is missing was refused and not dropped for lack of room.
struct PcmRun {
  PcmRun() {
    auto created = FrameDecoder::create(events.sink, buffer, /*pcm=*/true, 48000);
    EXPECT_TRUE(created.ok());
    decoder = std::move(created).value();
  }
  void dispatch(const PacketCipher* cipher, const Bytes& packet) {
    dispatch_packet(cipher, packet, *decoder, scratch);
  }
  // Asks for exactly what is queued, so no silence is filled in and an empty result means nothing
  // was decoded.
  std::vector<float> drain() {
    std::vector<float> out(buffer->queued());
    buffer->fill_frames(std::span<float>(out), 1);
    return out;
  }

  RecordingSink events;
  std::shared_ptr<PlayoutBuffer> buffer =
      std::make_shared<PlayoutBuffer>(1, std::numeric_limits<std::size_t>::max());
  std::vector<float> scratch = std::vector<float>(5760, 0.0f);
  std::unique_ptr<FrameDecoder> decoder;
};

TEST(Dispatch, WithoutCipherThePacketIsTheFrame) {
  PcmRun run;
  // 16384 / 32768 is 0.5, and -32768 / 32768 is -1.0, the lowest value there is.
  const std::vector<std::int16_t> samples = {16384, -32768};
  run.dispatch(nullptr, make_frame(1, pcm_payload(samples)));
  EXPECT_EQ(run.drain(), (std::vector<float>{0.5f, -1.0f}));

  // Short packets reach decoding, which ignores them.
  for (std::size_t n : {0u, 8u}) {
    run.dispatch(nullptr, Bytes(n, 0x40));
    EXPECT_EQ(run.buffer->queued(), 0u) << n;
  }
}

// Counts up from the first value: key_bytes(1) is 1 to 32 and key_bytes(99) is 99 to 130, so the
// two keys differ in every byte.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Works on a copy, so the sealed packet stays intact for the other cases. An index past the end,
// such as size() - 1 of an empty packet, changes nothing.
Bytes flip_bit(Bytes bytes, std::size_t index, std::uint8_t mask) {
  if (index < bytes.size()) bytes.at(index) = static_cast<std::uint8_t>(bytes.at(index) ^ mask);
  return bytes;
}

TEST(Dispatch, WithCipherOnlyPacketsSealedUnderTheKeyAreDecoded) {
  const auto key = key_bytes(1);
  const auto other_key = key_bytes(99);
  auto cipher = PacketCipher::create(PairingKey(std::span<const std::uint8_t, 32>(key)));
  const testing::SealNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const std::vector<std::int16_t> samples = {8192, -16384, 32767};
  const Bytes frame = make_frame(1, pcm_payload(samples));
  const Bytes sealed = seal(key, nonce, frame);

  const Bytes flipped_tag = flip_bit(sealed, sealed.size() - 1, 0x01);
  const Bytes flipped_body = flip_bit(sealed, 14, 0x80);

  struct Case {
    const char* what;
    Bytes packet;
    bool decoded;
  } cases[] = {
      {"sealed under the key", sealed, true},
      {"sealed under another key", seal(other_key, nonce, frame), false},
      {"tag altered", flipped_tag, false},
      {"ciphertext altered", flipped_body, false},
      {"the plain frame", frame, false},
      {"empty", Bytes{}, false},
      {"12 bytes", Bytes(sealed.begin(), sealed.begin() + 12), false},
      {"27 bytes", Bytes(sealed.begin(), sealed.begin() + 27), false},
      {"28 bytes that open to an empty frame", seal(key, nonce, Bytes{}), false},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh decoder. They all carry frame number 1, and after the first success
    // a shared one would refuse the rest as repeats, whether or not the cipher did its work.
    PcmRun run;
    run.dispatch(cipher.get(), c.packet);
    const std::vector<float> expected =
        c.decoded ? std::vector<float>{0.25f, -0.5f, 32767.0f / 32768.0f} : std::vector<float>{};
    EXPECT_EQ(run.drain(), expected) << c.what;
  }
}

// A frame's number counts as used only once its packet has opened. Were it taken earlier, the
// altered packet would silence the real one; were it not taken at all, the repeats would play too.
TEST(Dispatch, ASealedPacketPlaysOnceAndOnlyAnOpenedOneTakesItsNumber) {
  const auto key = key_bytes(1);
  auto cipher = PacketCipher::create(PairingKey(std::span<const std::uint8_t, 32>(key)));
  const testing::SealNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes sealed =
      seal(key, nonce, make_frame(40, pcm_payload(std::vector<std::int16_t>{16384})));
  PcmRun run;
  // A forgery that does not open must not use up the number of the real one.
  run.dispatch(cipher.get(), flip_bit(sealed, sealed.size() - 1, 0x01));
  run.dispatch(cipher.get(), sealed);
  run.dispatch(cipher.get(), sealed);  // captured and sent again
  // Sealed afresh (another nonce) with an old number: still a replay.
  run.dispatch(cipher.get(),
               seal(key, {0}, make_frame(40, pcm_payload(std::vector<std::int16_t>{8192}))));
  // One sample of 0.5 comes from the first genuine packet. A second 0.5 would mean that the resent
  // copy played, and 0.25 (8192 / 32768) that the resealed one did.
  EXPECT_EQ(run.drain(), (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace quorvel
