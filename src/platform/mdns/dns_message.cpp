/*
 * Builds resource records and turns their data into uncompressed wire bytes, which also serve to
 * compare records. The make functions fill in the class and type that belong to each data kind.
 * uncompressed_rdata() is the common base: record_key() builds a lookup key on it with names in
 * their key form, and compare_for_tiebreak() orders two records by its bytes. Nothing is shared
 * between calls.
 */
#include "platform/mdns/dns_message.h"

#include <algorithm>

namespace quorvel::mdns {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  // High byte first, the network order of DNS: 8080 becomes 1F 90.
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_name(std::vector<std::uint8_t>& out, const DnsName& name) {
  for (const std::string& label : name.labels()) {
    // A label is its length byte and its text, and a zero byte ends the name: host.local becomes 4
    // host 5 local 0, 12 bytes in all. DNS limits a label to 63 bytes, and the single length byte
    // relies on that.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

}  // namespace

ResourceRecord make_a(DnsName name, std::array<std::uint8_t, 4> address, std::uint32_t ttl) {
  return ResourceRecord{std::move(name), rrtype::kA, kClassIn, false, ttl, Ipv4Data{address}};
}

ResourceRecord make_aaaa(DnsName name, std::array<std::uint8_t, 16> address, std::uint32_t ttl) {
  return ResourceRecord{std::move(name), rrtype::kAaaa, kClassIn, false, ttl, Ipv6Data{address}};
}

ResourceRecord make_ptr(DnsName name, DnsName target, std::uint32_t ttl) {
  return ResourceRecord{std::move(name), rrtype::kPtr, kClassIn,
                        false,           ttl,          PtrData{std::move(target)}};
}

ResourceRecord make_srv(DnsName name, std::uint16_t port, DnsName target, std::uint32_t ttl) {
  // Priority and weight are both zero, so the record expresses no preference among several
  // targets.
  return ResourceRecord{std::move(name), rrtype::kSrv, kClassIn,
                        false,           ttl,          SrvData{0, 0, port, std::move(target)}};
}

ResourceRecord make_txt(DnsName name, std::vector<std::string> strings, std::uint32_t ttl) {
  return ResourceRecord{std::move(name), rrtype::kTxt, kClassIn,
                        false,           ttl,          TxtData{std::move(strings)}};
}

ResourceRecord make_nsec(DnsName name, std::vector<std::uint16_t> types, std::uint32_t ttl) {
  // The bitmap writer in uncompressed_rdata() groups neighbouring types by window, so they must be
  // in order; unsorted types could produce the same window twice.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  // The record names itself as the next name, copied here because the original is moved away
  // below.
  DnsName next = name;
  return ResourceRecord{
      std::move(name), rrtype::kNsec, kClassIn,
      false,           ttl,           NsecData{std::move(next), std::move(types)}};
}

std::vector<std::uint8_t> uncompressed_rdata(const Rdata& data) {
  std::vector<std::uint8_t> out;
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(const Ipv4Data& d) { out.assign(d.address.begin(), d.address.end()); }
    void operator()(const Ipv6Data& d) { out.assign(d.address.begin(), d.address.end()); }
    void operator()(const PtrData& d) { put_name(out, d.target); }
    void operator()(const SrvData& d) {
      put16(out, d.priority);
      put16(out, d.weight);
      put16(out, d.port);
      put_name(out, d.target);
    }
    void operator()(const TxtData& d) {
      // An empty TXT record still carries one empty string (RFC 6763 6.1).
      if (d.strings.empty()) out.push_back(0);
      for (const std::string& s : d.strings) {
        // The length has one byte, so a longer string is cut: of 300 bytes the first 255 are
        // written and the other 45 left out.
        const std::size_t length = std::min<std::size_t>(s.size(), 255);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length));
      }
    }
    void operator()(const NsecData& d) {
      put_name(out, d.next);
      // One bitmap block per window of 256 types that holds any type.
      std::size_t i = 0;
      while (i < d.types.size()) {
        const unsigned window = d.types[i] >> 8;
        std::array<std::uint8_t, 32> bits{};
        std::size_t used = 0;
        for (; i < d.types.size() && (d.types[i] >> 8) == window; ++i) {
          const unsigned low = d.types[i] & 0xFF;
          // Bits count from the high end of each byte. Types 1 and 28 fall in window 0: type 1
          // sets 40 in byte 0, type 28 sets 08 in byte 3, and four bytes are used, giving 00 04 40
          // 00 00 08.
          bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
          used = std::max<std::size_t>(used, low / 8 + 1);
        }
        out.push_back(static_cast<std::uint8_t>(window));
        out.push_back(static_cast<std::uint8_t>(used));
        out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used));
      }
    }
    void operator()(const RawData& d) { out = d.bytes; }
  };
  std::visit(Visitor{out}, data);
  return out;
}

bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
  // The lifetime is left out, so a record announced again with another ttl still counts as the
  // same.
  return a.type == b.type && a.rrclass == b.rrclass && a.name == b.name && a.data == b.data;
}

std::string record_key(const ResourceRecord& record) {
  std::string key = record.name.key();
  key.push_back(static_cast<char>(record.type >> 8));
  key.push_back(static_cast<char>(record.type));
  key.push_back(static_cast<char>(record.rrclass >> 8));
  key.push_back(static_cast<char>(record.rrclass));
  // Names inside the data compare without case, as same_record does.
  std::vector<std::uint8_t> data;
  if (const auto* ptr = std::get_if<PtrData>(&record.data)) {
    const std::string target = ptr->target.key();
    data.assign(target.begin(), target.end());
  } else if (const auto* srv = std::get_if<SrvData>(&record.data)) {
    SrvData lowered = *srv;
    // The emptied target still writes its zero byte, so the data is six bytes of numbers, that
    // zero and then the target's key: port 8080 gives 00 00 00 00 1F 90 00 before the key.
    lowered.target = DnsName();
    data = uncompressed_rdata(lowered);
    const std::string target = srv->target.key();
    data.insert(data.end(), target.begin(), target.end());
  } else if (const auto* nsec = std::get_if<NsecData>(&record.data)) {
    NsecData lowered = *nsec;
    lowered.next = DnsName();
    const std::string next = nsec->next.key();
    data.assign(next.begin(), next.end());
    const std::vector<std::uint8_t> rest = uncompressed_rdata(lowered);
    // The skip is valid even without types, because an empty name still writes that one byte.
    data.insert(data.end(), rest.begin() + 1, rest.end());  // skip the root's zero byte
  } else {
    data = uncompressed_rdata(record.data);
  }
  // The kind of data is part of the key, so raw bytes do not match a typed record that happens to
  // have the same bytes.
  key.push_back(static_cast<char>(record.data.index()));
  key.append(data.begin(), data.end());
  return key;
}

// Negative when a sorts first, positive when b does, zero when they tie. The names are not looked
// at, so the caller has to pair records of the same name.
int compare_for_tiebreak(const ResourceRecord& a, const ResourceRecord& b) {
  if (a.rrclass != b.rrclass) return a.rrclass < b.rrclass ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  const std::vector<std::uint8_t> da = uncompressed_rdata(a.data);
  const std::vector<std::uint8_t> db = uncompressed_rdata(b.data);
  // Giving both ends stops the scan at the shorter data, which then sorts first if it is a prefix
  // of the longer.
  const auto [ia, ib] = std::mismatch(da.begin(), da.end(), db.begin(), db.end());
  if (ia == da.end() && ib == db.end()) return 0;
  if (ia == da.end()) return -1;
  if (ib == db.end()) return 1;
  return *ia < *ib ? -1 : 1;
}

}  // namespace quorvel::mdns
