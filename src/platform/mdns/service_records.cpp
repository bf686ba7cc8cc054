/*
 * Turns a service description into DNS names and the records published under them. ServiceNames
 * keeps the unnumbered names and a counter for each, and composes the full names afresh on every
 * call. build_service_records copies the current names into the records, so after a counter moves
 * the records must be built again to carry the new name.
 */
#include "platform/mdns/service_records.h"

#include "platform/os/utf8.h"

namespace quorvel::mdns {

const DnsName& service_enumeration_name() {
  static const DnsName name(std::vector<std::string>{"_services", "_dns-sd", "_udp", "local"});
  return name;
}

bool is_unique_type(std::uint16_t type) {
  return type != rrtype::kPtr;
}

// The suffix is taken off the budget before the base is cut, so the number always survives whole.
// For number 2 the suffix " (2)" is 4 bytes, which leaves at most 59 for the base.
std::string numbered_instance_label(const std::string& base, unsigned number) {
  if (number <= 1) return truncate_utf8(base, kMaxLabelLength);
  const std::string suffix = " (" + std::to_string(number) + ")";
  return truncate_utf8(base, kMaxLabelLength - suffix.size()) + suffix;
}

std::string numbered_host_label(const std::string& base, unsigned number) {
  if (number <= 1) return truncate_utf8(base, kMaxLabelLength);
  // Appended, not `"-" + std::to_string(...)`: GCC 12 at -O3 warns falsely
  // (-Wrestrict) on that concatenation, which fails builds with -Werror.
  std::string suffix = "-";
  suffix += std::to_string(number);
  return truncate_utf8(base, kMaxLabelLength - suffix.size()) + suffix;
}

Result<ServiceNames> ServiceNames::create(const ServiceDescription& description) {
  Result<DnsName> type = DnsName::from_text(description.service_type);
  if (!type) return make_error("invalid service type: " + type.error());
  if (type->labels().size() < 2)
    return make_error("invalid service type \"" + description.service_type + "\"");
  Result<DnsName> host = DnsName::from_text(description.host_name);
  if (!host) return make_error("invalid host name: " + host.error());
  // The first label is split off for numbering and the rest kept as the parent: "quorvel-a.local."
  // gives "quorvel-a" and "local", and the second attempt becomes "quorvel-a-2.local.".
  if (host->labels().size() < 2)
    return make_error("invalid host name \"" + description.host_name + "\"");
  // The size counts bytes, not characters, so a name with accented letters reaches the limit
  // sooner.
  if (description.instance_name.empty() || description.instance_name.size() > kMaxLabelLength) {
    return make_error("the instance name must be 1 to 63 bytes");
  }
  ServiceNames names;
  names.type_ = std::move(type).value();
  names.instance_base_ = description.instance_name;
  names.host_base_ = host->labels().front();
  names.host_parent_ = host->parent();
  // The longest numbered forms must still make valid names.
  if (!names.instance().valid() ||
      !names.type_.prepend(numbered_instance_label(names.instance_base_, 99999)).valid()) {
    // Both forms are tested because cutting at a character boundary can leave the numbered label
    // shorter than a plain one of 63 bytes.
    return make_error("the instance name makes the full service name too long");
  }
  return names;
}

DnsName ServiceNames::instance() const {
  return type_.prepend(instance_label());
}

DnsName ServiceNames::host() const {
  return host_parent_.prepend(numbered_host_label(host_base_, host_number_));
}

bool ServiceRecords::has_ipv6() const {
  for (const ResourceRecord& record : addresses) {
    if (record.type == rrtype::kAaaa) return true;
  }
  return false;
}

std::vector<ResourceRecord> ServiceRecords::all() const {
  std::vector<ResourceRecord> out{type_ptr, enumeration_ptr, srv, txt};
  out.insert(out.end(), addresses.begin(), addresses.end());
  return out;
}

ServiceRecords build_service_records(const ServiceNames& names, std::uint16_t port,
                                     const std::vector<std::string>& txt,
                                     const std::vector<Ipv4Bytes>& ipv4,
                                     const std::vector<Ipv6Bytes>& ipv6) {
  const DnsName instance = names.instance();
  const DnsName host = names.host();
  ServiceRecords records;
  records.type_ptr = make_ptr(names.service_type(), instance, kOtherRecordTtl);
  records.enumeration_ptr =
      make_ptr(service_enumeration_name(), names.service_type(), kOtherRecordTtl);
  records.srv = make_srv(instance, port, host, kHostRecordTtl);
  records.txt = make_txt(instance, txt, kOtherRecordTtl);
  // Lists only the address families this interface really has. With IPv4 alone the host NSEC names
  // just A, which tells a querier that there is no AAAA to wait for.
  std::vector<std::uint16_t> host_types;
  for (const Ipv4Bytes& address : ipv4)
    records.addresses.push_back(make_a(host, address, kHostRecordTtl));
  for (const Ipv6Bytes& address : ipv6)
    records.addresses.push_back(make_aaaa(host, address, kHostRecordTtl));
  if (!ipv4.empty()) host_types.push_back(rrtype::kA);
  if (!ipv6.empty()) host_types.push_back(rrtype::kAaaa);
  records.host_nsec = make_nsec(host, host_types, kHostRecordTtl);
  // The instance name holds no addresses, so its types are fixed whatever the interface has.
  records.instance_nsec = make_nsec(instance, {rrtype::kTxt, rrtype::kSrv}, kHostRecordTtl);
  return records;
}

}  // namespace quorvel::mdns
