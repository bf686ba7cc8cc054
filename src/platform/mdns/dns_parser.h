// Reading DNS messages from the network. Every packet is untrusted: the
// parser checks every read against the packet's end, follows compression
// pointers only backwards (so they cannot loop), and keeps names within the
// DNS limits.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "platform/mdns/dns_message.h"

namespace quorvel::mdns {

// The message in `packet`, or a text saying what is wrong with it. Bytes
// after the last record are ignored. Record data of a known type that does
// not have its form (an A record of 5 bytes, an NSEC bitmap with a zero
// length) is kept as RawData; only what breaks the framing of the message
// (a name or record running past the end, a pointer loop, more records
// than bytes) makes the whole message invalid.
Result<Message> parse_message(std::span<const std::uint8_t> packet);

}  // namespace quorvel::mdns
