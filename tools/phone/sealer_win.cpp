// AES-256-GCM through CNG (there is no OpenSSL on Windows). The key object
// is made for each packet, so that a failure of CNG is reported by seal()
// like any other; at some fifty packets a second that costs nothing.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/secure_random.h"
#include "sealer.h"

namespace quorvel::phone {
namespace {

// Closes the provider handle on every return path. unique_ptr skips the call for a null handle.
struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyDestroyer {
  void operator()(BCRYPT_KEY_HANDLE h) const { BCryptDestroyKey(h); }
};
using Algorithm = std::unique_ptr<void, AlgorithmCloser>;
using KeyObject = std::unique_ptr<void, KeyDestroyer>;

Error cng_error(const char* step, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return make_error(std::string("sealing failed at ") + step + ": NTSTATUS " + code);
}

}  // namespace

// Wipes the key bytes on destruction, including those of the temporary from which the constructor
// below builds the heap copy.
struct Sealer::Key {
  SealKey bytes;
  ~Key() { secure_wipe(bytes); }
};

Sealer::Sealer(const SealKey& key) : key_(std::make_unique<Key>(Key{key})) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

Result<Sealer> Sealer::with_random_key() {
  SealKey key{};
  if (!fill_secure_random(key)) return make_error("sealing failed at BCryptGenRandom");
  Sealer sealer(key);
  // The sealer holds its own copy by now, so the one on the stack is wiped.
  secure_wipe(key);
  return sealer;
}

Result<std::vector<std::uint8_t>> Sealer::seal(std::span<const std::uint8_t> frame) const {
  // Keeps the casts of the frame size to ULONG below exact.
  if (frame.size() > static_cast<std::size_t>(LONG_MAX)) return make_error("frame too long");
  std::vector<std::uint8_t> packet(kNonceSize + frame.size() + kTagSize);
  std::uint8_t* nonce = packet.data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + frame.size();
  // The nonce is written straight into the front of the packet. It must be fresh each time, since
  // GCM loses its protection when one repeats under the same key.
  if (!fill_secure_random({nonce, kNonceSize})) {
    return make_error("sealing failed at BCryptGenRandom");
  }

  BCRYPT_ALG_HANDLE algorithm_handle = nullptr;
  NTSTATUS status =
      BCryptOpenAlgorithmProvider(&algorithm_handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return cng_error("BCryptOpenAlgorithmProvider", status);
  // Declared before the key object, so that on return the key is destroyed first and the provider
  // closed after it.
  const Algorithm algorithm(algorithm_handle);
  const auto mode = reinterpret_cast<const UCHAR*>(BCRYPT_CHAIN_MODE_GCM);
  // The mode is a wide string passed as bytes, and sizeof counts its terminator too. It is set
  // before the key is generated so that the key is created in GCM mode.
  status = BCryptSetProperty(algorithm_handle, BCRYPT_CHAINING_MODE, const_cast<UCHAR*>(mode),
                             sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!BCRYPT_SUCCESS(status)) return cng_error("BCryptSetProperty", status);
  BCRYPT_KEY_HANDLE key_handle = nullptr;
  // With no buffer given for the key object, CNG allocates and frees that memory itself.
  status = BCryptGenerateSymmetricKey(algorithm_handle, &key_handle, nullptr, 0, key_->bytes.data(),
                                      static_cast<ULONG>(key_->bytes.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return cng_error("BCryptGenerateSymmetricKey", status);
  const KeyObject key(key_handle);

  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Sets the structure's size and version and clears the rest, which leaves the additional data
  // empty.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce;
  info.cbNonce = kNonceSize;
  info.pbTag = tag;
  info.cbTag = kTagSize;
  // CNG takes a non-const input but does not write through it.
  std::vector<std::uint8_t> input(frame.begin(), frame.end());
  ULONG written = 0;
  // The nonce travels in `info`, so the separate IV argument stays null. No padding is requested:
  // the ciphertext is as long as the frame, and the tag goes directly behind it in the packet.
  status = BCryptEncrypt(
      key_handle, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()), &info,
      nullptr, 0, frame.empty() ? nullptr : body, static_cast<ULONG>(frame.size()), &written, 0);
  // Wiped before the status is looked at, so the plaintext copy is cleared on failure as well.
  secure_wipe(input);
  if (!BCRYPT_SUCCESS(status)) return cng_error("BCryptEncrypt", status);
  // A shorter output would leave zero bytes between ciphertext and tag, so it is reported as an
  // error.
  if (written != frame.size()) return make_error("sealing failed at BCryptEncrypt: short output");
  return packet;
}

}  // namespace quorvel::phone
