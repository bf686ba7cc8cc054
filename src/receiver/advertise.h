// The service announcement on the local network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mdns/responder.h"

namespace quorvel {

// "quorvel-" + host name with every character but ASCII letters and digits
// replaced by "-" + ".local.".
std::string mdns_host_name(const std::string& computer_name);

// Starts a responder and registers "_quorvel._tcp.local." for `port`; nothing
// (and no error) when any step fails.
std::unique_ptr<MdnsResponder> advertise_service(std::uint16_t port);


}  // namespace quorvel
