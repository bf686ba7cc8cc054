#include <gtest/gtest.h>

#include <openssl/evp.h>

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

namespace quorvel {
namespace {

using testing::make_frame;
using testing::pcm_payload;
using testing::RecordingSink;

using Bytes = std::vector<std::uint8_t>;

// Seals `frame` as the phone does, with OpenSSL's AES-256-GCM directly:
// nonce, ciphertext, tag, no additional data.
Bytes seal(std::span<const std::uint8_t, 32> key, const std::array<std::uint8_t, 12>& nonce,
           const Bytes& frame) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes packet(nonce.begin(), nonce.end());
  packet.resize(12 + frame.size() + 16);
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, packet.data() + 12, &written, frame.data(),
                        static_cast<int>(frame.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, packet.data() + 12 + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + 12 + frame.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return packet;
}

struct PcmRun {
  PcmRun() {
    auto created = FrameDecoder::create(events.sink, buffer, /*pcm=*/true, 48000);
    EXPECT_TRUE(created.ok());
    decoder = std::move(created).value();
  }
  void dispatch(const PacketCipher* cipher, const Bytes& packet) {
    dispatch_packet(cipher, packet, *decoder, scratch);
  }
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
  const std::vector<std::int16_t> samples = {16384, -32768};
  run.dispatch(nullptr, make_frame(1, pcm_payload(samples)));
  EXPECT_EQ(run.drain(), (std::vector<float>{0.5f, -1.0f}));

  // Short packets reach decoding, which ignores them.
  for (std::size_t n : {0u, 8u}) {
    run.dispatch(nullptr, Bytes(n, 0x40));
    EXPECT_EQ(run.buffer->queued(), 0u) << n;
  }
}

std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes flip_bit(Bytes bytes, std::size_t index, std::uint8_t mask) {
  if (index < bytes.size()) bytes.at(index) = static_cast<std::uint8_t>(bytes.at(index) ^ mask);
  return bytes;
}

TEST(Dispatch, WithCipherOnlyPacketsSealedUnderTheKeyAreDecoded) {
  const auto key = key_bytes(1);
  const auto other_key = key_bytes(99);
  auto cipher = PacketCipher::create(PairingKey(std::span<const std::uint8_t, 32>(key)));
  const std::array<std::uint8_t, 12> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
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
    PcmRun run;
    run.dispatch(cipher.get(), c.packet);
    const std::vector<float> expected =
        c.decoded ? std::vector<float>{0.25f, -0.5f, 32767.0f / 32768.0f} : std::vector<float>{};
    EXPECT_EQ(run.drain(), expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
