#include "receiver/packet_cipher.h"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quorvel {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-GCM through OpenSSL, which picks AES-NI and carry-less multiply
// when the processor has them. The context is keyed once: OpenSSL expands
// the key schedule and derives the GHASH key H when it receives the key, and
// a later init that passes only a nonce leaves both in place. Freeing the
// context cleanses them.
class GcmPacketCipher final : public PacketCipher {
 public:
  explicit GcmPacketCipher(const PairingKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
    keyed_ = ctx_ != nullptr &&
             EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
             EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, key.bytes().data(), nullptr) == 1;
  }

  std::optional<std::vector<std::uint8_t>> open(
      std::span<const std::uint8_t> packet) const override {
    // A cipher OpenSSL could not set up (out of memory) fails closed: nothing
    // unauthenticated may reach the decoder.
    if (!keyed_ || packet.size() < kNonceSize + kTagSize) return std::nullopt;
    if (packet.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const auto nonce = packet.first<kNonceSize>();
    const auto sealed = packet.subspan(kNonceSize, packet.size() - kNonceSize - kTagSize);
    // OpenSSL wants a writable tag buffer; the received packet stays as it is.
    std::array<std::uint8_t, kTagSize> tag;
    const auto tag_in = packet.last<kTagSize>();
    std::copy(tag_in.begin(), tag_in.end(), tag.begin());

    std::vector<std::uint8_t> frame(sealed.size());
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int written = 0;
    int final_written = 0;
    const bool opened = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                        EVP_DecryptUpdate(ctx, frame.data(), &written, sealed.data(),
                                          static_cast<int>(sealed.size())) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                        // The tag comparison happens here, in constant time.
                        EVP_DecryptFinal_ex(ctx, frame.data() + written, &final_written) == 1;
    if (!opened) {
      // What counter mode produced from a forged or damaged packet is never
      // handed out; clear it rather than leave it in freed memory.
      OPENSSL_cleanse(frame.data(), frame.size());
      return std::nullopt;
    }
    return frame;
  }

 private:
  // open() is logically const but drives OpenSSL's per-packet state through
  // this context. The cipher belongs to the run's worker thread alone, so
  // the mutation needs no lock.
  mutable CtxPtr ctx_;
  bool keyed_ = false;
};

}  // namespace

std::unique_ptr<PacketCipher> PacketCipher::create(const PairingKey& key) {
  return std::make_unique<GcmPacketCipher>(key);
}

}  // namespace quorvel
