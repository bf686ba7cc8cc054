/*
 * Builds encrypted packets and recovers the key for them from a link. seal() lays out nonce,
 * ciphertext and tag in one buffer, and key_from_link() turns URL-safe base64 text into the 32
 * bytes that seal() takes. Neither keeps state, and both report failure by an empty result.
 */
#include "support/sealing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace quorvel::testing {

std::vector<std::uint8_t> seal(const SealKey& key, const SealNonce& nonce,
                               std::span<const std::uint8_t> frame) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> packet(nonce.begin(), nonce.end());
  packet.resize(nonce.size() + frame.size() + 16);
  std::uint8_t* body = packet.data() + nonce.size();
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failure, and its order matters: the IV length is set before the
  // nonce is loaded, and the tag exists only after the final step. GCM adds no padding, so the tag
  // starts right at body + frame.size().
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &written, frame.data(), static_cast<int>(frame.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, body + frame.size()) == 1;
  if (!ok) return {};
  return packet;
}

std::optional<SealKey> key_from_link(const std::string& link) {
  std::size_t at = link.find("&k=");
  if (at == std::string::npos) at = link.find("#k=");
  if (at == std::string::npos) return std::nullopt;
  std::string text = link.substr(at + 3);
  const std::size_t end = text.find('&');
  if (end != std::string::npos) text.resize(end);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  // A 32-byte key is 43 characters unpadded; one '=' makes 44, which decode to 33 bytes, and the
  // copy below leaves out the last.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding's zero bytes too.
  if (n != 33 || text.size() != 44) return std::nullopt;
  SealKey key;
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace quorvel::testing
