// Cost of opening sealed packets on the receive path, per packet, for the
// sizes a 20 ms Opus frame takes (8-byte header plus 60 to 120 bytes of
// payload). Also measured, for comparison with the way PacketCipher keys its
// OpenSSL context once: keying a fresh context for every packet, and copying
// a keyed template context for every packet.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"

namespace quorvel {
namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::vector<std::uint8_t> seal(const PairingKey& key, std::size_t frame_size) {
  std::vector<std::uint8_t> packet(kNonce + frame_size + kTag);
  RAND_bytes(packet.data(), static_cast<int>(packet.size()));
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

}  // namespace
}  // namespace quorvel
