/*
 * Converts domain names between dotted text, label lists and lookup keys, and compares them as DNS
 * does. from_text splits text into labels and accepts the result only if valid() does; to_text
 * escapes and joins them again. Equality and key() both fold case through lower(), so names that
 * compare equal also share a key.
 */
#include "platform/mdns/dns_name.h"

namespace quorvel::mdns {
namespace {

// Tests the byte range directly, so no locale affects it and UTF-8 bytes pass through.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

Result<DnsName> DnsName::from_text(std::string_view text) {
  std::vector<std::string> labels;
  std::string label;
  bool escaped = false;
  // Tells a label under way from none, so a doubled dot is refused while a final dot leaves
  // nothing to add. Empty text yields the root.
  bool label_started = false;
  for (char c : text) {
    if (escaped) {
      // The escaped character is taken as it is: a\.b.local gives the labels a.b and local, and
      // \065 gives the characters 065, not a decimal code.
      label.push_back(c);
      escaped = false;
      label_started = true;
    } else if (c == '\\') {
      escaped = true;
      label_started = true;
    } else if (c == '.') {
      if (!label_started) return make_error("empty label in name \"" + std::string(text) + "\"");
      labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      label.clear();
      label_started = false;
    } else {
      label.push_back(c);
      label_started = true;
    }
  }
  if (escaped) return make_error("name ends in a lone backslash: \"" + std::string(text) + "\"");
  if (label_started) labels.push_back(std::move(label));
  DnsName name(std::move(labels));
  if (!name.valid())
    return make_error("name exceeds the DNS limits: \"" + std::string(text) + "\"");
  return name;
}

std::string DnsName::to_text() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const std::string& label : labels_) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out;
}

std::size_t DnsName::wire_length() const {
  // Starts at 1 for the root's zero byte: a.local takes 1 + 2 + 6 = 9.
  std::size_t length = 1;
  for (const std::string& label : labels_) length += 1 + label.size();
  return length;
}

bool DnsName::valid() const {
  for (const std::string& label : labels_) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
  }
  return wire_length() <= kMaxNameLength;
}

// Does not check the limits; the result may fail valid().
DnsName DnsName::prepend(std::string label) const {
  std::vector<std::string> labels;
  labels.reserve(labels_.size() + 1);
  labels.push_back(std::move(label));
  labels.insert(labels.end(), labels_.begin(), labels_.end());
  return DnsName(std::move(labels));
}

DnsName DnsName::parent() const {
  if (labels_.empty()) return {};
  return DnsName(std::vector<std::string>(labels_.begin() + 1, labels_.end()));
}

bool DnsName::operator==(const DnsName& other) const {
  if (labels_.size() != other.labels_.size()) return false;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (!equal_ignoring_ascii_case(labels_[i], other.labels_[i])) return false;
  }
  return true;
}

std::string DnsName::key() const {
  std::string out;
  out.reserve(wire_length());
  for (const std::string& label : labels_) {
    // The length byte keeps the labels ab, c apart from a, bc.
    out.push_back(static_cast<char>(label.size()));
    out += ascii_lowercase(label);
  }
  out.push_back('\0');
  return out;
}

}  // namespace quorvel::mdns
