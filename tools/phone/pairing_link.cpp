/*
 * Turns the text of a pairing link into a host, a port and a 32-byte key, or an error saying which
 * part is wrong. The parser cuts the query into views on the caller's text and checks that host,
 * port and key are all there; only then does it convert the port and hand the key text to the
 * decoder. Text is copied just for the result and for error messages.
 */
#include "pairing_link.h"

#include <charconv>
#include <optional>

namespace quorvel::phone {
namespace {

constexpr std::string_view kPrefix = "quorvel://pair?";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Bits gather six at a time, and a byte is taken from the top once eight are held. Four characters
// give three bytes, so 40 give 30 and the last three give 2 more, which fills the 32-byte key
// exactly.
Result<SealKey> decode_key_text(std::string_view text) {
  constexpr std::size_t kChars = 43;  // ceil(32 * 8 / 6)
  if (text.size() != kChars) {
    return make_error("the key must be 43 base64url characters, not " +
                      std::to_string(text.size()));
  }
  SealKey key{};
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return make_error("the key holds a character outside base64url");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      key[out++] = static_cast<std::uint8_t>(bits >> held);
      // Drops the bits just written out, leaving 0, 2 or 4 unread. A text ending in 'E' (4)
      // finishes with 0 and passes; one ending in 'B' (1) finishes with 1 and is refused.
      bits &= (1u << held) - 1;
    }
  }
  // 43 characters carry 258 bits: the last 2 must be zero in a canonical text.
  if (bits != 0) return make_error("the key text is not a canonical base64url encoding");
  return key;
}

Result<PairingLink> parse_pairing_link(std::string_view link) {
  if (link.substr(0, kPrefix.size()) != kPrefix) {
    return make_error("a pairing link begins with \"quorvel://pair?\"");
  }
  std::string_view query = link.substr(kPrefix.size());
  std::optional<std::string_view> h, p, k;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // No further '&' means this was the last entry. An empty entry, as in "h=a&&p=1", fails below
    // for want of '=', while a single '&' at the very end is accepted.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      return make_error("the pairing link has an entry without '=': '" + std::string(item) + "'");
    }
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    std::optional<std::string_view>* slot = name == "h"   ? &h
                                            : name == "p" ? &p
                                            : name == "k" ? &k
                                                          : nullptr;
    if (slot == nullptr) {
      return make_error("the pairing link has an unknown entry '" + std::string(name) + "'");
    }
    if (slot->has_value()) {
      return make_error("the pairing link has '" + std::string(name) + "' twice");
    }
    *slot = value;
  }
  if (!h || h->empty()) return make_error("the pairing link has no host (h)");
  if (!p) return make_error("the pairing link has no port (p)");
  if (!k) return make_error("the pairing link has no key (k)");

  unsigned port = 0;
  const auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), port);
  // from_chars takes no sign or space and stops at the first non-digit, so "80x" is caught by
  // `end`. The upper limit keeps the cast to 16 bits below exact.
  if (ec != std::errc() || end != p->data() + p->size() || p->empty() || port == 0 ||
      port > 65535) {
    return make_error("the pairing link's port '" + std::string(*p) + "' is not a port number");
  }
  auto key = decode_key_text(*k);
  if (!key) return make_error("the pairing link's key is not valid: " + key.error());
  return PairingLink{std::string(*h), static_cast<std::uint16_t>(port), *key};
}

}  // namespace quorvel::phone
