/*
 * Turns a packet into a Message in wire order: header, questions, then the three record sections.
 * A single Reader is passed by reference through the parse functions, so its position is the only
 * state they share, and each call must leave it at the first byte of the next entry. Record data
 * is the exception: it is tried on a copy of the Reader, whose position is taken over only on
 * success. Failures travel up as a Status, and parse_message then returns the error without a
 * partial message.
 */
#include "platform/mdns/dns_parser.h"

#include <cstddef>
#include <string>

namespace quorvel::mdns {
namespace {

constexpr std::size_t kMinQuestionSize = 5;  // root name, type, class
constexpr std::size_t kMinRecordSize = 11;   // root name, type, class, ttl, length

// A cursor over the packet. The position never passes the packet's end, which keeps the
// subtraction in remaining() from wrapping. The fixed-size reads either succeed whole or return
// false with the position unmoved.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return packet_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = packet_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<std::uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    // The bytes are widened before the shift because a byte promotes to signed int, where a first
    // byte of 0x80 or more shifted by 24 would reach the sign bit.
    out = static_cast<std::uint32_t>(packet_[pos_]) << 24 |
          static_cast<std::uint32_t>(packet_[pos_ + 1]) << 16 |
          static_cast<std::uint32_t>(packet_[pos_ + 2]) << 8 | packet_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // Hands out a pointer into the packet itself, so callers copy the bytes into the record they
  // build.
  bool bytes(std::size_t count, const std::uint8_t*& out) {
    if (remaining() < count) return false;
    out = packet_.data() + pos_;
    pos_ += count;
    return true;
  }

  // A possibly compressed name starting at the current position; the
  // position ends after the name's bytes here (after the first pointer, if
  // any). `limit` bounds where the name's own bytes may lie (inside a
  // record's data); pointers may reach anywhere before them in the packet.
  Status name(DnsName& out, std::size_t limit) {
    std::vector<std::string> labels;
    // Starts at 1 for the root's zero byte. Labels reached through pointers are added too, so the
    // limit holds for the expanded name and not just for the bytes present here.
    std::size_t wire_length = 1;
    std::size_t cursor = pos_;
    std::size_t end = limit;
    // Every pointer must go to an earlier offset than any byte of this name
    // read so far, so the walk always moves backwards and must end.
    std::size_t lowest = pos_;
    bool jumped = false;
    for (;;) {
      if (cursor >= end) return make_error("name runs past its end");
      const std::uint8_t length = packet_[cursor];
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= end) return make_error("truncated compression pointer");
        // The low 6 bits of the first byte and the whole second byte form a 14-bit offset from the
        // start of the packet: C0 0C gives 12, the first byte after the header.
        const std::size_t target =
            static_cast<std::size_t>(length & 0x3F) << 8 | packet_[cursor + 1];
        if (target >= lowest) return make_error("compression pointer does not point backwards");
        // Only the first pointer sets the position. Later jumps read bytes that belong to earlier
        // parts of the packet, and what follows this name starts right after that first pointer.
        if (!jumped) pos_ = cursor + 2;
        jumped = true;
        lowest = target;
        cursor = target;
        // The caller's limit applies only to the bytes before the first jump; the target lies
        // outside the record's data, so from here the packet's end is the bound.
        end = packet_.size();
        continue;
      }
      if ((length & 0xC0) != 0) return make_error("unknown label type");
      if (length == 0) {
        if (!jumped) pos_ = cursor + 1;
        out = DnsName(std::move(labels));
        return {};
      }
      if (cursor + 1 + length > end) return make_error("label runs past its end");
      wire_length += 1 + length;
      if (wire_length > kMaxNameLength) return make_error("name longer than 255 bytes");
      labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + cursor + 1), length);
      cursor += 1 + length;
      // The cursor has just grown, so this leaves the bound at the start of the current run of
      // labels. A name starting at 40 may point to 12 but not back to 40, and a pointer met in the
      // run at 12 must go below 12.
      lowest = std::min(lowest, cursor);
    }
  }

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t pos_ = 0;
};

// The caller must have checked that `length` bytes remain, since `end` is passed to name() as a
// limit without another test against the packet. On failure `out` may already hold a value and the
// reader may have moved; parse_record overwrites the one and drops the other.
Status parse_rdata(Reader& reader, std::uint16_t type, std::size_t length, Rdata& out) {
  const std::size_t start = reader.position();
  const std::size_t end = start + length;
  // A name may end before the record does, so types that end in variable data check that nothing
  // is left over.
  const auto consumed_exactly = [&]() -> Status {
    if (reader.position() != end) return make_error("record data does not fill its length");
    return {};
  };
  switch (type) {
    case rrtype::kA: {
      if (length != 4) return make_error("A record data is not 4 bytes");
      const std::uint8_t* p = nullptr;
      if (!reader.bytes(4, p)) return make_error("record data runs past the packet");
      Ipv4Data d;
      std::copy(p, p + 4, d.address.begin());
      out = d;
      return {};
    }
    case rrtype::kAaaa: {
      if (length != 16) return make_error("AAAA record data is not 16 bytes");
      const std::uint8_t* p = nullptr;
      if (!reader.bytes(16, p)) return make_error("record data runs past the packet");
      Ipv6Data d;
      std::copy(p, p + 16, d.address.begin());
      out = d;
      return {};
    }
    case rrtype::kPtr: {
      PtrData d;
      if (Status s = reader.name(d.target, end); !s) return s;
      out = std::move(d);
      return consumed_exactly();
    }
    case rrtype::kSrv: {
      SrvData d;
      // Seven bytes are the three 16-bit fields plus at least the one byte of a root target.
      if (length < 7 || !reader.u16(d.priority) || !reader.u16(d.weight) || !reader.u16(d.port)) {
        return make_error("SRV record data too short");
      }
      if (Status s = reader.name(d.target, end); !s) return s;
      out = std::move(d);
      return consumed_exactly();
    }
    case rrtype::kTxt: {
      TxtData d;
      while (reader.position() < end) {
        std::uint8_t size = 0;
        const std::uint8_t* p = nullptr;
        // The size byte is checked against the record's end and not just the packet's, or a string
        // could take in the start of the next record.
        if (!reader.u8(size) || reader.position() + size > end || !reader.bytes(size, p)) {
          return make_error("TXT string runs past its record");
        }
        d.strings.emplace_back(reinterpret_cast<const char*>(p), size);
      }
      // No strings at all is read as the one empty string that an empty
      // TXT record should carry (RFC 6763 6.1).
      if (d.strings.empty()) d.strings.emplace_back();
      out = std::move(d);
      return {};
    }
    case rrtype::kNsec: {
      NsecData d;
      if (Status s = reader.name(d.next, end); !s) return s;
      int last_window = -1;
      while (reader.position() < end) {
        std::uint8_t window = 0, size = 0;
        const std::uint8_t* bits = nullptr;
        if (!reader.u8(window) || !reader.u8(size))
          return make_error("NSEC bitmap runs past its record");
        // A window covers 256 types, hence at most 32 bytes of bitmap. Requiring windows to rise
        // keeps `types` ascending and free of duplicates; starting from -1 lets window 0 come
        // first.
        if (size == 0 || size > 32 || static_cast<int>(window) <= last_window) {
          return make_error("malformed NSEC bitmap");
        }
        // This also catches a window byte that was the record's last: the size was then read from
        // beyond the record, and the position is already past `end`.
        if (reader.position() + size > end || !reader.bytes(size, bits)) {
          return make_error("NSEC bitmap runs past its record");
        }
        last_window = window;
        for (unsigned i = 0; i < size * 8u; ++i) {
          // Bit 0 is the highest bit of the first byte. In window 0, a first byte of 0x40 sets i =
          // 1, type A; 0x08 in the fourth byte sets i = 28, type AAAA.
          if (bits[i / 8] & (0x80 >> (i % 8)))
            d.types.push_back(static_cast<std::uint16_t>(window << 8 | i));
        }
      }
      out = std::move(d);
      return consumed_exactly();
    }
    default: {
      const std::uint8_t* p = nullptr;
      if (!reader.bytes(length, p)) return make_error("record data runs past the packet");
      out = RawData{std::vector<std::uint8_t>(p, p + length)};
      return {};
    }
  }
}

Status parse_question(Reader& reader, Question& out) {
  // Position plus remaining is the packet's size, so a name outside record data is limited only by
  // the packet.
  if (Status s = reader.name(out.name, reader.position() + reader.remaining()); !s) return s;
  std::uint16_t qclass = 0;
  if (!reader.u16(out.type) || !reader.u16(qclass)) return make_error("truncated question");
  out.unicast_response = (qclass & kTopClassBit) != 0;
  // The top bit is split off so that classes compare plainly: 0x8001 becomes class 1 with
  // unicast_response set.
  out.qclass = qclass & ~kTopClassBit;
  return {};
}

Status parse_record(Reader& reader, ResourceRecord& out) {
  if (Status s = reader.name(out.name, reader.position() + reader.remaining()); !s) return s;
  std::uint16_t rrclass = 0, length = 0;
  if (!reader.u16(out.type) || !reader.u16(rrclass) || !reader.u32(out.ttl) ||
      !reader.u16(length)) {
    return make_error("truncated record");
  }
  // Checked before the data is looked at, because both the typed reading and the fallback to raw
  // bytes below rely on it.
  if (length > reader.remaining()) return make_error("record data runs past the packet");
  out.cache_flush = (rrclass & kTopClassBit) != 0;
  out.rrclass = rrclass & ~kTopClassBit;
  // Data of a known type that is not in its form (peers do get NSEC wrong)
  // is kept as bytes: the record's length still frames it, and the other
  // records of the message are worth reading.
  Reader data_reader = reader;
  if (parse_rdata(data_reader, out.type, length, out.data)) {
    reader = data_reader;
    return {};
  }
  const std::uint8_t* p = nullptr;
  // Cannot fail after the length check above. `reader` still stands at the start of the data, as
  // only the copy was moved.
  reader.bytes(length, p);
  out.data = RawData{std::vector<std::uint8_t>(p, p + length)};
  return {};
}

Status parse_records(Reader& reader, std::uint16_t count, std::vector<ResourceRecord>& out) {
  // Tested before the resize, so that a count of 65535 in a short packet does not allocate that
  // many records. With 100 bytes left, at most 9 records of 11 bytes can follow.
  if (count > reader.remaining() / kMinRecordSize)
    return make_error("more records than the packet can hold");
  out.resize(count);
  for (ResourceRecord& record : out) {
    if (Status s = parse_record(reader, record); !s) return s;
  }
  return {};
}

}  // namespace

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderSize) return make_error("shorter than a DNS header");
  Reader reader(packet);
  Message message;
  std::uint16_t counts[4] = {};
  // The results of the header reads are not needed: the size check guarantees the 12 bytes they
  // take.
  reader.u16(message.id);
  reader.u16(message.flags);
  for (std::uint16_t& count : counts) reader.u16(count);

  if (counts[0] > reader.remaining() / kMinQuestionSize) {
    return make_error("more questions than the packet can hold");
  }
  message.questions.resize(counts[0]);
  for (Question& question : message.questions) {
    if (Status s = parse_question(reader, question); !s) return s.take_error();
  }
  if (Status s = parse_records(reader, counts[1], message.answers); !s) return s.take_error();
  if (Status s = parse_records(reader, counts[2], message.authorities); !s) return s.take_error();
  if (Status s = parse_records(reader, counts[3], message.additionals); !s) return s.take_error();
  return message;
}

}  // namespace quorvel::mdns
