/*
 * Turns a pairing key into text, a link and a QR image, and sends them to the screen as one event.
 * Both publishing functions first settle the host, asking the caller's function if one is set and
 * host_address otherwise, then build each link and render its image from that same string. One
 * generates its key and returns it; the other works with keys it is given.
 */
#include "receiver/pairing.h"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "receiver/browser_phone_guard.h"
#include "receiver/host_address.h"

namespace quorvel {

std::string key_text(std::span<const std::uint8_t> key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // The exact length, 4/3 of the bytes rounded up: 32 bytes give 130 / 3 = 43 characters, 1 byte
  // gives 2.
  text.reserve((key.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= key.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: 4D 61 6E gives 19, 22, 5,
    // 46, which is "TWFu".
    const std::uint32_t group = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8) |
                                std::uint32_t{key[i + 2]};
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  // A trailing one or two bytes give two or three characters; no padding.
  const std::size_t rest = key.size() - i;
  // The missing low bits stay zero: a lone FF gives indexes 63 and 48, "_w"; FF FF gives 63, 63,
  // 60, "__8".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{key[i]} << 16;
    if (rest == 2) group |= std::uint32_t{key[i + 1]} << 8;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    if (rest == 2) text += kAlphabet[(group >> 6) & 63];
  }
  return text;
}

std::string pairing_link(const std::string& host, std::uint16_t port, const PairingKey& key) {
  // The key text holds only letters, digits, "-" and "_", so it needs no escaping in the query.
  return "quorvel://pair?h=" + host + "&p=" + std::to_string(port) + "&k=" + key_text(key.bytes());
}

PairingKey publish_pairing_code(const EventSink& events, bool usb, std::uint16_t port,
                                const std::function<std::string(bool usb)>& host_address_of) {
  PairingKey key = PairingKey::generate();
  const std::string host = host_address_of ? host_address_of(usb) : host_address(usb);
  std::string link = pairing_link(host, port, key);
  // Rendered before the link is moved into the payload, which leaves the string unspecified.
  std::string svg = render_pairing_svg(link);
  nlohmann::json payload = nlohmann::json::object();
  payload["link"] = std::move(link);
  payload["svg"] = std::move(svg);
  // The screen may be gone or busy; the run goes on without it either way.
  (void)events.emit(EventSink::kPairing, payload);
  return key;
}

void publish_browser_pairing(const EventSink& events, const PairingKey* app_key,
                             const PairingKey& browser_key, std::uint16_t port,
                             const std::string& fingerprint,
                             const std::function<std::string(bool usb)>& host_address_of) {
  const std::string host = host_address_of ? host_address_of(false) : host_address(false);
  nlohmann::json payload = nlohmann::json::object();
  std::string link = app_key ? pairing_link(host, port, *app_key) : std::string();
  payload["svg"] = app_key ? render_pairing_svg(link) : std::string();
  payload["link"] = std::move(link);
  std::string page = browser_link(host, port, browser_key);
  payload["browserSvg"] = render_pairing_svg(page);
  payload["browserLink"] = std::move(page);
  payload["fingerprint"] = fingerprint;
  (void)events.emit(EventSink::kPairing, payload);
}

}  // namespace quorvel
