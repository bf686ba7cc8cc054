/*
 * Encrypts each frame with AES-256-GCM through OpenSSL, writing nonce, ciphertext and tag into one
 * buffer. The key sits in a heap object that wipes it on destruction; moving a sealer moves only
 * the pointer, so no extra copy of the key is left behind.
 */
#include "sealer.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace quorvel::phone {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers cannot be
// blamed for a later failure.
Error crypto_error(const char* step) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return make_error(std::string("sealing failed at ") + step + ": " + text);
}

}  // namespace

struct Sealer::Key {
  SealKey bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Sealer::Sealer(const SealKey& key) : key_(std::make_unique<Key>(Key{key})) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
// Defaulted here, where Key is a complete type, as unique_ptr needs that to delete it.
Sealer::~Sealer() = default;

Result<Sealer> Sealer::with_random_key() {
  SealKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return crypto_error("RAND_bytes");
  Sealer sealer(key);
  OPENSSL_cleanse(key.data(), key.size());
  return sealer;
}

Result<std::vector<std::uint8_t>> Sealer::seal(std::span<const std::uint8_t> frame) const {
  // A 100-byte frame makes a 128-byte packet: nonce at 0, ciphertext at 12, tag at 112.
  std::vector<std::uint8_t> packet(kNonceSize + frame.size() + kTagSize);
  std::uint8_t* nonce = packet.data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + frame.size();
  // Drawn anew for each packet, because GCM loses its protection if a nonce repeats under one key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return crypto_error("RAND_bytes");

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return crypto_error("EVP_CIPHER_CTX_new");
  // 12 bytes is GCM's default IV length, so no EVP_CTRL_GCM_SET_IVLEN is needed.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->bytes.data(), nonce) != 1) {
    return crypto_error("EVP_EncryptInit_ex");
  }
  int written = 0;
  if (!frame.empty() && EVP_EncryptUpdate(ctx.get(), body, &written, frame.data(),
                                          static_cast<int>(frame.size())) != 1) {
    return crypto_error("EVP_EncryptUpdate");
  }
  int tail = 0;
  // GCM adds no padding, so this writes no bytes, but it completes the tag and must come before
  // the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), body + written, &tail) != 1) {
    return crypto_error("EVP_EncryptFinal_ex");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return crypto_error("EVP_CTRL_GCM_GET_TAG");
  }
  return packet;
}

}  // namespace quorvel::phone
