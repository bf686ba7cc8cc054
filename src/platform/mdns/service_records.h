// The names and records of one registered service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/mdns/dns_message.h"
#include "platform/mdns/network_interfaces.h"
#include "platform/mdns/responder.h"

namespace quorvel::mdns {

// Record lifetimes: 120 s for records about the host (SRV, A, AAAA and the
// NSEC records that deny other types), 4500 s for the rest (RFC 6762 10).
inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kOtherRecordTtl = 4500;

// "_services._dns-sd._udp.local.", the name that lists service types
// (RFC 6763 9).
const DnsName& service_enumeration_name();

// Whether a record is one only its owner may hold (everything but PTR here):
// it is probed for, carries the cache-flush bit and defends its name.
bool is_unique_type(std::uint16_t type);

// The instance name with a number for the n-th attempt: "name" for 1,
// "name (2)", "name (3)" … after conflicts (RFC 6763 appendix D), shortened
// at a character boundary so the label keeps within 63 bytes.
std::string numbered_instance_label(const std::string& base, unsigned number);

// The host label for the n-th attempt: "label", then "label-2", "label-3" …
std::string numbered_host_label(const std::string& base, unsigned number);

// The names a service is currently published under.
class ServiceNames {
 public:
  // Checks the description: a valid service type and host name, and an
  // instance name of 1..63 bytes.
  static Result<ServiceNames> create(const ServiceDescription& description);

  const DnsName& service_type() const { return type_; }
  DnsName instance() const;
  DnsName host() const;
  std::string instance_label() const {
    return numbered_instance_label(instance_base_, instance_number_);
  }

  // Take the next number for the instance name or the host name.
  void next_instance_name() { ++instance_number_; }
  void next_host_name() { ++host_number_; }

 private:
  DnsName type_;
  std::string instance_base_;
  std::string host_base_;
  DnsName host_parent_;
  unsigned instance_number_ = 1;
  unsigned host_number_ = 1;
};

// Everything one service publishes, as seen from one interface: its address
// records carry that interface's addresses.
struct ServiceRecords {
  ResourceRecord type_ptr;         // service type -> instance
  ResourceRecord enumeration_ptr;  // _services._dns-sd._udp -> service type
  ResourceRecord srv;
  ResourceRecord txt;
  std::vector<ResourceRecord> addresses;  // A then AAAA
  ResourceRecord host_nsec;               // the types the host name has
  ResourceRecord instance_nsec;           // SRV and TXT

  bool has_ipv6() const;
  // PTRs, SRV, TXT and addresses; not the NSEC records.
  std::vector<ResourceRecord> all() const;
};

// `txt` entries become "key=value" strings in order.
ServiceRecords build_service_records(const ServiceNames& names, std::uint16_t port,
                                     const std::vector<std::string>& txt,
                                     const std::vector<Ipv4Bytes>& ipv4,
                                     const std::vector<Ipv6Bytes>& ipv6);

}  // namespace quorvel::mdns
