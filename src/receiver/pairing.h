// The pairing code: a fresh key per secure start, its link and QR image.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/event_sink.h"
#include "receiver/pairing_key.h"

namespace quorvel {

// base64url (RFC 4648 section 5) without padding: 43 characters for 32 bytes.
std::string key_text(std::span<const std::uint8_t> key);

// "quorvel://pair?h=<host>&p=<port>&k=<key text>".
std::string pairing_link(const std::string& host, std::uint16_t port, const PairingKey& key);

// The link as a QR code (level M, smallest version) in the SVG layout the
// screen shows; empty when the link cannot be encoded.
std::string render_pairing_svg(const std::string& link);

// Makes the key, builds link and image, emits "pairing" {link, svg} and
// returns the key. `host_address` is asked with `usb`. Cannot fail.
PairingKey publish_pairing_code(const EventSink& events, bool usb, std::uint16_t port,
                                const std::function<std::string(bool usb)>& host_address);

// The "pairing" event of a browser phone run, sent whether pairing is on or
// not: {link, svg} of `app_key`'s pairing code (both "" when pairing is
// off, `app_key` null), browserLink ("https://HOST:PORT/#k=KEY" with
// `browser_key`), browserSvg (its QR image, the same layout) and the
// certificate's fingerprint. `host_address` is asked for WiFi.
void publish_browser_pairing(const EventSink& events, const PairingKey* app_key,
                             const PairingKey& browser_key, std::uint16_t port,
                             const std::string& fingerprint,
                             const std::function<std::string(bool usb)>& host_address);

}  // namespace quorvel
