// AES-256-GCM through CNG (there is no OpenSSL on Windows). The key object
// is made once per run; BCryptDecrypt checks the tag, in constant time, and
// fails with STATUS_AUTH_TAG_MISMATCH before anything is handed out.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/os/secure_random.h"
#include "receiver/packet_cipher.h"

namespace quorvel {
namespace {

// With the tag this makes 28 bytes of overhead, so a packet of exactly 28 bytes carries an empty
// frame.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyDestroyer {
  void operator()(BCRYPT_KEY_HANDLE h) const { BCryptDestroyKey(h); }
};
using Algorithm = std::unique_ptr<void, AlgorithmCloser>;
using Key = std::unique_ptr<void, KeyDestroyer>;

// The constructor leaves a ready key in key_, or null if any step failed, and open() takes that
// null as its sign to refuse packets. Nonce, tag and buffers are local to each open() call, so
// packets do not depend on one another.
class CngPacketCipher final : public PacketCipher {
 public:
  explicit CngPacketCipher(const PairingKey& key) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)))
      return;
    algorithm_.reset(algorithm);
    const auto mode = reinterpret_cast<const UCHAR*>(BCRYPT_CHAIN_MODE_GCM);
    // The mode is set before the key is made, because a key takes its chaining mode from the
    // provider handle at creation. The size is in bytes and includes the wide string's terminator.
    if (!BCRYPT_SUCCESS(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE, const_cast<UCHAR*>(mode),
                                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
      return;
    // CNG wants a mutable pointer to the secret, so it gets a local copy, wiped before the result
    // is looked at so that failure leaves none behind either.
    std::array<std::uint8_t, PairingKey::kSize> secret;
    std::copy(key.bytes().begin(), key.bytes().end(), secret.begin());
    BCRYPT_KEY_HANDLE handle = nullptr;
    const NTSTATUS made = BCryptGenerateSymmetricKey(algorithm, &handle, nullptr, 0, secret.data(),
                                                     static_cast<ULONG>(secret.size()), 0);
    secure_wipe(secret);
    if (BCRYPT_SUCCESS(made)) key_.reset(handle);
  }

  std::optional<std::vector<std::uint8_t>> open(
      std::span<const std::uint8_t> packet) const override {
    // A cipher CNG could not set up fails closed: nothing unauthenticated
    // may reach the decoder.
    if (!key_ || packet.size() < kNonceSize + kTagSize) return std::nullopt;
    // Long is 32 bits on Windows, so lengths that pass this fit the ULONG casts below.
    if (packet.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
    // CNG takes non-const pointers but does not write through them.
    std::array<std::uint8_t, kNonceSize> nonce;
    std::array<std::uint8_t, kTagSize> tag;
    std::copy_n(packet.begin(), kNonceSize, nonce.begin());
    std::copy_n(packet.end() - kTagSize, kTagSize, tag.begin());
    // A 100-byte packet splits into 12 bytes of nonce, 72 of ciphertext and 16 of tag.
    const auto sealed = packet.subspan(kNonceSize, packet.size() - kNonceSize - kTagSize);

    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The macro zeroes the structure and sets its size and version; the untouched fields then mean
    // no additional authenticated data.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = kNonceSize;
    info.pbTag = tag.data();
    info.cbTag = kTagSize;

    std::vector<std::uint8_t> frame(sealed.size());
    std::vector<std::uint8_t> input(sealed.begin(), sealed.end());
    ULONG written = 0;
    // The nonce travels in `info`, so the separate IV arguments stay null.
    const NTSTATUS opened = BCryptDecrypt(
        static_cast<BCRYPT_KEY_HANDLE>(key_.get()), input.empty() ? nullptr : input.data(),
        static_cast<ULONG>(input.size()), &info, nullptr, 0, frame.empty() ? nullptr : frame.data(),
        static_cast<ULONG>(frame.size()), &written, 0);
    // GCM plaintext is as long as its ciphertext, so a different count is treated as a failure
    // too.
    if (!BCRYPT_SUCCESS(opened) || written != frame.size()) {
      secure_wipe(frame);
      return std::nullopt;
    }
    return frame;
  }

 private:
  // Members are destroyed in reverse order, so key_ goes before the provider it was made from.
  // Keep this declaration order.
  Algorithm algorithm_;
  Key key_;
};

}  // namespace

std::unique_ptr<PacketCipher> PacketCipher::create(const PairingKey& key) {
  return std::make_unique<CngPacketCipher>(key);
}

}  // namespace quorvel
