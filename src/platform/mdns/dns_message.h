// The parts of a DNS message that multicast DNS uses (RFC 1035, RFC 6762).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/mdns/dns_name.h"

namespace quorvel::mdns {

namespace rrtype {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kNsec = 47;
inline constexpr std::uint16_t kAny = 255;
}  // namespace rrtype

// The fixed header: id, flags and the four section counts.
inline constexpr std::size_t kHeaderSize = 12;

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

// Header flag bits.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// The top bit of a question's class asks for a unicast reply (QU); the top
// bit of a record's class tells caches to flush older data (RFC 6762 10.2).
inline constexpr std::uint16_t kTopClassBit = 0x8000;

struct Ipv4Data {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const Ipv4Data&) const = default;
};
struct Ipv6Data {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const Ipv6Data&) const = default;
};
struct PtrData {
  DnsName target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};
struct NsecData {
  DnsName next;
  std::vector<std::uint16_t> types;  // ascending, no duplicates
  bool operator==(const NsecData&) const = default;
};
// Any other type, kept as the bytes that came (names inside left as they
// were, compressed or not).
struct RawData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};

using Rdata = std::variant<Ipv4Data, Ipv6Data, PtrData, SrvData, TxtData, NsecData, RawData>;

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the QU bit
  bool unicast_response = false;    // the QU bit
  bool operator==(const Question&) const = default;
};

struct ResourceRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Rdata data;  // the alternative matching `type` (RawData for other types)
  bool operator==(const ResourceRecord&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool truncated() const { return (flags & kFlagTruncated) != 0; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  unsigned rcode() const { return flags & 0xF; }
  bool operator==(const Message&) const = default;
};

// Record constructors; each sets the type that matches its data.
ResourceRecord make_a(DnsName name, std::array<std::uint8_t, 4> address, std::uint32_t ttl);
ResourceRecord make_aaaa(DnsName name, std::array<std::uint8_t, 16> address, std::uint32_t ttl);
ResourceRecord make_ptr(DnsName name, DnsName target, std::uint32_t ttl);
ResourceRecord make_srv(DnsName name, std::uint16_t port, DnsName target, std::uint32_t ttl);
ResourceRecord make_txt(DnsName name, std::vector<std::string> strings, std::uint32_t ttl);
ResourceRecord make_nsec(DnsName name, std::vector<std::uint16_t> types, std::uint32_t ttl);

// The record data as it goes on the wire with no name compression. This is
// the form RFC 6762 section 8.2 compares when probes collide.
std::vector<std::uint8_t> uncompressed_rdata(const Rdata& data);

// Name, class, type and data equal (names without case); TTL and the
// cache-flush bit do not count. This is "the same record" for known-answer
// and duplicate suppression and for telling a conflict from agreement.
bool same_record(const ResourceRecord& a, const ResourceRecord& b);

// A text equal for records that same_record() calls equal, for use as a key.
std::string record_key(const ResourceRecord& record);

// The lexicographic order of RFC 6762 section 8.2: class, then type, then
// the uncompressed data bytes. Negative, zero or positive as for memcmp.
int compare_for_tiebreak(const ResourceRecord& a, const ResourceRecord& b);

}  // namespace quorvel::mdns
