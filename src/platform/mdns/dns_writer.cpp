/*
 * Builds a DNS message by appending to one byte buffer, compressing names against those already
 * written. Each add call writes its entry first and measures it afterwards, since the compressed
 * size is known only then; an entry that is too large is rolled back, and the writer can go on.
 * Entries must be added in section order. The header's counts stay zero in the buffer and are
 * filled in only in the copy that bytes() returns. write_message drives the writer over a whole
 * Message and fails at the first entry refused.
 */
#include "platform/mdns/dns_writer.h"

#include <algorithm>

namespace quorvel::mdns {
namespace {

// A pointer has 14 bits for its offset, so names that start later than this cannot be pointed at.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;

}  // namespace

// The limit is raised to the header's size if smaller, as the header is written in any case; every
// entry is then refused for size.
MessageWriter::MessageWriter(std::size_t max_size, std::uint16_t id, std::uint16_t flags)
    : max_size_(std::max(max_size, kHeaderSize)) {
  bytes_.reserve(std::min<std::size_t>(max_size_, 1500));
  put16(id);
  put16(flags);
  for (int i = 0; i < 4; ++i) put16(0);
}

bool MessageWriter::empty() const {
  return counts_[0] + counts_[1] + counts_[2] + counts_[3] == 0;
}

// Overwrites the flags in place, so they can change after entries were added.
void MessageWriter::set_flags(std::uint16_t flags) {
  bytes_[2] = static_cast<std::uint8_t>(flags >> 8);
  bytes_[3] = static_cast<std::uint8_t>(flags);
}

// Sections can only move forward, because entries are appended and the header gives nothing but
// counts to divide them. The move stays in effect even if the entry is then refused.
bool MessageWriter::begin(Section section) {
  if (section < section_) return false;
  section_ = section;
  return true;
}

bool MessageWriter::add_question(const Question& question) {
  if (!begin(Section::kQuestion) || !question.name.valid()) return false;
  const std::size_t mark = bytes_.size();
  put_name(question.name);
  put16(question.type);
  put16(
      static_cast<std::uint16_t>(question.qclass | (question.unicast_response ? kTopClassBit : 0)));
  if (bytes_.size() > max_size_) {
    rollback(mark);
    return false;
  }
  ++counts_[0];
  return true;
}

bool MessageWriter::add_record(Section section, const ResourceRecord& record) {
  if (section == Section::kQuestion || !begin(section) || !record.name.valid()) return false;
  // The form of the data follows the variant's alternative; record.type is written as given and
  // not compared with it.
  const auto* ptr = std::get_if<PtrData>(&record.data);
  const auto* srv = std::get_if<SrvData>(&record.data);
  const auto* nsec = std::get_if<NsecData>(&record.data);
  const auto* txt = std::get_if<TxtData>(&record.data);
  if ((ptr && !ptr->target.valid()) || (srv && !srv->target.valid()) ||
      (nsec && !nsec->next.valid())) {
    return false;
  }
  // Each string goes out behind a single length byte, which cannot express more than 255.
  if (txt && std::any_of(txt->strings.begin(), txt->strings.end(),
                         [](const std::string& s) { return s.size() > 255; })) {
    return false;
  }
  const std::size_t mark = bytes_.size();
  put_name(record.name);
  put16(record.type);
  put16(static_cast<std::uint16_t>(record.rrclass | (record.cache_flush ? kTopClassBit : 0)));
  put32(record.ttl);
  const std::size_t length_at = bytes_.size();
  // A placeholder for the data length, filled in below once the data is written. A PTR whose
  // target is already in the message takes 2 bytes, whatever the name's full length.
  put16(0);
  put_rdata(record.data);
  const std::size_t length = bytes_.size() - length_at - 2;
  if (bytes_.size() > max_size_ || length > 0xFFFF) {
    rollback(mark);
    return false;
  }
  bytes_[length_at] = static_cast<std::uint8_t>(length >> 8);
  bytes_[length_at + 1] = static_cast<std::uint8_t>(length);
  ++counts_[static_cast<int>(section)];
  return true;
}

std::vector<std::uint8_t> MessageWriter::bytes() const {
  std::vector<std::uint8_t> out = bytes_;
  for (int i = 0; i < 4; ++i) {
    // The counts start at byte 4, two bytes each: additionals, i = 3, land in bytes 10 and 11.
    // Only the low 16 bits are stored.
    out[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
    out[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
  }
  return out;
}

void MessageWriter::put16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void MessageWriter::put32(std::uint32_t value) {
  put16(static_cast<std::uint16_t>(value >> 16));
  put16(static_cast<std::uint16_t>(value));
}

// Tries the whole name first, then ever shorter endings. With "a.local." written at 12, the
// endings at 12 and 14 are remembered, so "b.local." becomes the label "b" and the pointer C0 0E.
// The root has no labels and is just the zero byte.
void MessageWriter::put_name(const DnsName& name) {
  const std::vector<std::string>& labels = name.labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Exact bytes, not the case-blind key: a pointer repeats the letters it
    // points at, and names are shown to people as they were written.
    std::string suffix;
    for (std::size_t j = i; j < labels.size(); ++j) {
      // The length bytes keep the label "a.b" distinct from the two labels "a" and "b".
      suffix.push_back(static_cast<char>(labels[j].size()));
      suffix += labels[j];
    }
    const auto found = std::find_if(suffixes_.begin(), suffixes_.end(),
                                    [&](const auto& entry) { return entry.first == suffix; });
    if (found != suffixes_.end()) {
      put16(static_cast<std::uint16_t>(0xC000 | found->second));
      return;
    }
    if (bytes_.size() <= kMaxPointerOffset) {
      // Recorded before the label is appended, so the offset is that of its length byte.
      suffixes_.emplace_back(suffix, static_cast<std::uint16_t>(bytes_.size()));
    }
    bytes_.push_back(static_cast<std::uint8_t>(labels[i].size()));
    bytes_.insert(bytes_.end(), labels[i].begin(), labels[i].end());
  }
  bytes_.push_back(0);
}

void MessageWriter::put_rdata(const Rdata& data) {
  if (const auto* ptr = std::get_if<PtrData>(&data)) {
    put_name(ptr->target);
  } else if (const auto* srv = std::get_if<SrvData>(&data)) {
    put16(srv->priority);
    put16(srv->weight);
    put16(srv->port);
    put_name(srv->target);
  } else if (const auto* nsec = std::get_if<NsecData>(&data)) {
    put_name(nsec->next);
    // The bitmap is the same as in the uncompressed form; only the name
    // differs.
    NsecData bitmap_only{DnsName(), nsec->types};
    const std::vector<std::uint8_t> rest = uncompressed_rdata(bitmap_only);
    bytes_.insert(bytes_.end(), rest.begin() + 1, rest.end());
  } else {
    const std::vector<std::uint8_t> raw = uncompressed_rdata(data);
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
  }
}

// Forgets the names written in the removed bytes too, or later pointers would lead to other data.
// Offsets are recorded in rising order, so dropping from the back until one lies below `size`
// finds them all.
void MessageWriter::rollback(std::size_t size) {
  bytes_.resize(size);
  while (!suffixes_.empty() && suffixes_.back().second >= size) suffixes_.pop_back();
}

Result<std::vector<std::uint8_t>> write_message(const Message& message, std::size_t max_size) {
  MessageWriter writer(max_size, message.id, message.flags);
  for (const Question& question : message.questions) {
    if (!writer.add_question(question))
      return make_error("question does not fit or has an invalid name");
  }
  const std::pair<MessageWriter::Section, const std::vector<ResourceRecord>*> sections[] = {
      {MessageWriter::Section::kAnswer, &message.answers},
      {MessageWriter::Section::kAuthority, &message.authorities},
      {MessageWriter::Section::kAdditional, &message.additionals},
  };
  for (const auto& [section, records] : sections) {
    for (const ResourceRecord& record : *records) {
      if (!writer.add_record(section, record))
        return make_error("record does not fit or has an invalid name");
    }
  }
  // Has to come before bytes(), which would cut a larger count down to 16 bits.
  if (writer.count(MessageWriter::Section::kQuestion) > 0xFFFF ||
      writer.count(MessageWriter::Section::kAnswer) > 0xFFFF ||
      writer.count(MessageWriter::Section::kAuthority) > 0xFFFF ||
      writer.count(MessageWriter::Section::kAdditional) > 0xFFFF) {
    return make_error("too many entries for one message");
  }
  return writer.bytes();
}

}  // namespace quorvel::mdns
