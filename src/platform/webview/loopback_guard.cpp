/*
 * Judges a request's Host and Origin against the server's port, and makes, extracts and compares
 * secrets. A value cut out by cookie_value can go straight to secrets_equal, beside text made by
 * fresh_secret. The functions share no state.
 */
#include "platform/webview/loopback_guard.h"

#include <array>

#include "platform/net/host_header.h"
#include "platform/os/secure_random.h"

namespace quorvel {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds ASCII letters only, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string loopback_origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

bool loopback_host_allowed(std::string_view host, std::uint16_t port) {
  const auto name = net::host_name_at_port(host, port);
  return name && (*name == "127.0.0.1" || equals_ignoring_case(*name, "localhost"));
}

bool loopback_origin_allowed(std::string_view origin, std::uint16_t port) {
  return origin == loopback_origin(port);
}

// The result points into `header`, so it must not outlive that text; with duplicate names the
// first one wins.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    const std::string_view pair = trim(header.substr(0, semicolon));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name) {
      // Only the first '=' splits the pair: "t=a=b" gives "a=b".
      return trim(pair.substr(equals + 1));
    }
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits pile up here and no later byte clears them, so the loop needs no early exit.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::optional<std::string> fresh_secret() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fill_secure_random(bytes)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first, zeros kept: 0x0a becomes "0a", so 32 bytes give 64 digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  // Clears the raw bytes; the hex text goes on to the caller.
  secure_wipe(bytes);
  return text;
}

}  // namespace quorvel
