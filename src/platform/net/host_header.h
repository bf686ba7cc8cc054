// Reading an HTTP Host header ("NAME:PORT") the strict way both of our
// servers need: the port must be there, be exactly ours and be written
// without leading zeros, so that no other spelling of it passes a check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::net {

// The NAME of "NAME:PORT" when PORT is `port`; nothing otherwise.
std::optional<std::string_view> host_name_at_port(std::string_view host, std::uint16_t port);

}  // namespace quorvel::net
