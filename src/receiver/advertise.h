// The service announcement on the local network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mdns/responder.h"

namespace quorvel {

// "quorvel-" + host name with every character but ASCII letters and digits
// replaced by "-" + ".local.". Characters are code points of the name read
// as UTF-8 (bytes that are not UTF-8 count as U+FFFD); the label is cut to
// the 63 bytes DNS allows.
std::string mdns_host_name(const std::string& computer_name);

// The description registered for `computer_name` and `port`: type
// "_quorvel._tcp.local.", instance "quorvel on <computer_name>" (cut to the
// 63 bytes of a DNS label), host mdns_host_name(computer_name), TXT "v=1"
// then "proto=udp".
ServiceDescription quorvel_service_description(const std::string& computer_name,
                                               std::uint16_t port);

// Starts a responder and registers "_quorvel._tcp.local." for `port`; nothing
// (and no error) when any step fails.
std::unique_ptr<MdnsResponder> advertise_service(std::uint16_t port);

}  // namespace quorvel
