// An embedded mDNS / DNS-SD responder (RFC 6762, RFC 6763) with its own
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvel {

struct ServiceDescription {
  std::string service_type;   // "_quorvel._tcp.local."
  std::string instance_name;  // "quorvel on <host>"
  std::string host_name;      // "quorvel-<label>.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
  // Addresses are always the host's own, followed as they change.
};

class MdnsResponder {
 public:
  // Opens the shared port 5353 socket and starts the responder's thread.
  static Result<std::unique_ptr<MdnsResponder>> start();
  virtual ~MdnsResponder() = default;  // goodbyes for its records, then the thread ends

  // Probes, then announces, in the responder's thread; does not wait.
  virtual Status register_service(const ServiceDescription& service) = 0;
};

}  // namespace quorvel
