// The checks that every request to the loopback server passes before
// anything else reads it. The server is reachable by every program of the
// machine and by every web page the user opens, so it trusts nothing but
// these: the Host a browser sent (a page of another site that a DNS
// rebinding points at 127.0.0.1 still sends its own name), the Origin of a
// WebSocket upgrade (a browser always sends the page's true one), and the
// session secret that only our own window received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// "http://127.0.0.1:PORT": the one origin our page has.
std::string loopback_origin(std::uint16_t port);

// "127.0.0.1:PORT" or "localhost:PORT" (the name in any letter case), and
// nothing else: no other name, no other port, no missing port.
bool loopback_host_allowed(std::string_view host, std::uint16_t port);

// Exactly loopback_origin(port): "null", another port, "localhost" or a
// trailing slash all fail.
bool loopback_origin_allowed(std::string_view origin, std::uint16_t port);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); nothing when
// it is not there.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Compares two secrets in a time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// A fresh secret of 256 bits from the system's secure source, as 64
// lower-case hex digits; nothing when no secure source answers.
std::optional<std::string> fresh_secret();

}  // namespace quorvel
