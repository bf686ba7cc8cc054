// Cost of opening sealed packets on the receive path, per packet, for the
// sizes a 20 ms Opus frame takes (8-byte header plus 60 to 120 bytes of
// payload), and the whole receive path (dispatch, decode, push) with and
// without sealing over the same Opus packets: the goal is that sealing adds
// under 5 % to the path. Also measured, for comparison with the way
// PacketCipher keys its OpenSSL context once: keying a fresh context for
// every packet, and copying a keyed template context for every packet.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "common/event_sink.h"
#include "receiver/dispatch.h"
#include "receiver/frame_decoder.h"
#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"
#include "receiver/playout_buffer.h"
#include "voice_packets.h"

namespace quorvel {
namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A sealed packet holding `frame`, or random bytes of the frame's length.
std::vector<std::uint8_t> seal(const PairingKey& key, std::size_t frame_size,
                               const std::vector<std::uint8_t>* frame = nullptr) {
  std::vector<std::uint8_t> packet(kNonce + frame_size + kTag);
  RAND_bytes(packet.data(), static_cast<int>(packet.size()));
  if (frame != nullptr) std::copy(frame->begin(), frame->end(), packet.begin() + kNonce);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), packet.data());
  EVP_EncryptUpdate(ctx.get(), packet.data() + kNonce, &len, packet.data() + kNonce,
                    static_cast<int>(frame_size));
  EVP_EncryptFinal_ex(ctx.get(), packet.data() + kNonce + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, packet.data() + kNonce + frame_size);
  return packet;
}

void BM_OpenSealedFrame(benchmark::State& state) {
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  const auto packet = seal(key, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame = cipher->open(packet);
    benchmark::DoNotOptimize(frame);
  }
  if (!cipher->open(packet)) state.SkipWithError("sealed packet did not open");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_OpenSealedFrame)->Arg(68)->Arg(88)->Arg(128)->Arg(1000);

void BM_RejectForgedFrame(benchmark::State& state) {
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  auto packet = seal(key, static_cast<std::size_t>(state.range(0)));
  packet.back() ^= 1;
  for (auto _ : state) {
    auto frame = cipher->open(packet);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RejectForgedFrame)->Arg(88);

void BM_CreateCipher(benchmark::State& state) {
  const PairingKey key = PairingKey::generate();
  for (auto _ : state) {
    auto cipher = PacketCipher::create(key);
    benchmark::DoNotOptimize(cipher);
  }
}
BENCHMARK(BM_CreateCipher);

// Alternatives, opening the same packet.
bool open_with(EVP_CIPHER_CTX* ctx, const std::vector<std::uint8_t>& packet,
               std::vector<std::uint8_t>& frame) {
  const int size = static_cast<int>(packet.size()) - kNonce - kTag;
  std::array<std::uint8_t, kTag> tag;
  std::copy(packet.end() - kTag, packet.end(), tag.begin());
  frame.resize(static_cast<std::size_t>(size));
  int len = 0;
  return EVP_DecryptUpdate(ctx, frame.data(), &len, packet.data() + kNonce, size) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, frame.data() + len, &len) == 1;
}

void BM_OpenKeyingEveryPacket(benchmark::State& state) {
  const PairingKey key = PairingKey::generate();
  const auto packet = seal(key, static_cast<std::size_t>(state.range(0)));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> frame;
  bool ok = true;
  for (auto _ : state) {
    ok &= EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                             packet.data()) == 1 &&
          open_with(ctx.get(), packet, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  if (!ok) state.SkipWithError("did not open");
}
BENCHMARK(BM_OpenKeyingEveryPacket)->Arg(88);

void BM_OpenCopyingKeyedTemplate(benchmark::State& state) {
  const PairingKey key = PairingKey::generate();
  const auto packet = seal(key, static_cast<std::size_t>(state.range(0)));
  Ctx keyed(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(keyed.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  Ctx work(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> frame;
  bool ok = true;
  for (auto _ : state) {
    ok &= EVP_CIPHER_CTX_copy(work.get(), keyed.get()) == 1 &&
          EVP_DecryptInit_ex(work.get(), nullptr, nullptr, nullptr, packet.data()) == 1 &&
          open_with(work.get(), packet, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  if (!ok) state.SkipWithError("did not open");
}
BENCHMARK(BM_OpenCopyingKeyedTemplate)->Arg(88);

// The receive path at 48 kHz over the same packets, sealed (arg 1) or not.
void BM_ReceivePathSealing(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const PairingKey key = PairingKey::generate();
  const auto cipher = PacketCipher::create(key);
  std::vector<std::vector<std::uint8_t>> packets = bench::voice_opus_frames();
  std::size_t bytes = 0;
  for (auto& p : packets) {
    if (sealed) p = seal(key, p.size(), &p);
    bytes += p.size();
  }
  auto buffer = PlayoutBuffer::create(40, 48000);
  auto decoder = FrameDecoder::create(EventSink(), buffer, false, 48000);
  if (!decoder) {
    state.SkipWithError(decoder.error().c_str());
    return;
  }
  std::vector<float> scratch(kScratchSamples, 0.0f);
  std::size_t i = 0;
  for (auto _ : state) {
    dispatch_packet(sealed ? cipher.get() : nullptr, packets[i], **decoder, scratch);
    if (++i == packets.size()) {
      // Played again, the same numbers would be replays and dropped unread:
      // each pass gets a decoder of its own (made outside the timing).
      state.PauseTiming();
      decoder = FrameDecoder::create(EventSink(), buffer, false, 48000);
      state.ResumeTiming();
      i = 0;
    }
  }
  benchmark::DoNotOptimize(buffer->queued());
  state.SetItemsProcessed(state.iterations());
  state.counters["packet_bytes"] = static_cast<double>(bytes) / static_cast<double>(packets.size());
}
BENCHMARK(BM_ReceivePathSealing)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace
}  // namespace quorvel
