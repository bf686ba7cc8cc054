// Domain names as DNS carries them: a sequence of labels of arbitrary bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::mdns {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // wire form, length bytes and root included

// True when `a` and `b` are equal with ASCII letters compared without case,
// the way DNS compares names. Other bytes (UTF-8 included) must match
// exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lowercase(std::string_view text);

class DnsName {
 public:
  DnsName() = default;  // the root
  // Labels from the leftmost; each 1..63 bytes and at most 255 bytes in all
  // on the wire (see valid()).
  explicit DnsName(std::vector<std::string> labels) : labels_(std::move(labels)) {}

  // Parses the dotted form "a.b.local." (the final dot is optional); "\."
  // and "\\" put a dot or backslash into a label. Rejects empty labels and
  // names beyond the DNS limits.
  static Result<DnsName> from_text(std::string_view text);

  // The dotted form with a final dot; dots and backslashes inside labels are
  // escaped with a backslash.
  std::string to_text() const;

  const std::vector<std::string>& labels() const { return labels_; }
  bool empty() const { return labels_.empty(); }

  // Bytes on the wire without compression: a length byte per label, the
  // labels and the root's zero byte.
  std::size_t wire_length() const;

  // Every label 1..63 bytes and the whole within 255 bytes.
  bool valid() const;

  // `label` followed by this name.
  DnsName prepend(std::string label) const;

  // The name without its leftmost label (the root stays the root).
  DnsName parent() const;

  // Compared as DNS does: label by label, ASCII case ignored.
  bool operator==(const DnsName& other) const;

  // A form equal for names that compare equal (lowercased wire form), for
  // use as a map key.
  std::string key() const;

 private:
  std::vector<std::string> labels_;
};

}  // namespace quorvel::mdns
