// Writing DNS messages with name compression, within a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/mdns/dns_message.h"

namespace quorvel::mdns {

// Builds one message section by section (questions, answers, authority,
// additional, in that order). Names, and the names inside PTR, SRV and NSEC
// data, are compressed against every name already written (RFC 6762 18.14
// allows this for those types).
class MessageWriter {
 public:
  enum class Section { kQuestion = 0, kAnswer = 1, kAuthority = 2, kAdditional = 3 };

  explicit MessageWriter(std::size_t max_size, std::uint16_t id = 0, std::uint16_t flags = 0);

  // Each adds the item when it fits within the size limit and the section
  // order is kept; otherwise it writes nothing and returns false. Invalid
  // names (see DnsName::valid) and TXT strings over 255 bytes are refused
  // too.
  bool add_question(const Question& question);
  bool add_record(Section section, const ResourceRecord& record);

  std::size_t size() const { return bytes_.size(); }
  std::size_t count(Section section) const { return counts_[static_cast<int>(section)]; }
  bool empty() const;

  void set_flags(std::uint16_t flags);

  // The message as it stands, with the section counts filled in.
  std::vector<std::uint8_t> bytes() const;

 private:
  bool begin(Section section);
  void put16(std::uint16_t value);
  void put32(std::uint32_t value);
  void put_name(const DnsName& name);
  void put_rdata(const Rdata& data);
  void rollback(std::size_t size);

  std::size_t max_size_;
  std::vector<std::uint8_t> bytes_;
  std::size_t counts_[4] = {};
  Section section_ = Section::kQuestion;
  // Wire form of every name suffix written so far and its offset,
  // in the order they were written so a failed add can be undone.
  std::vector<std::pair<std::string, std::uint16_t>> suffixes_;
};

// The whole of `message` in one packet, or an error when it does not fit in
// `max_size` bytes or holds an invalid name.
Result<std::vector<std::uint8_t>> write_message(const Message& message,
                                                std::size_t max_size = 9000);

}  // namespace quorvel::mdns
