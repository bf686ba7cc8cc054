/*
 * A byte-driven state machine that keeps its place between calls, so a head or frame may be split
 * across feeds at any point. feed() collects a head, end_head() judges it and chooses what
 * follows, and frame_byte() gathers each frame header. Payload bytes are only counted off, never
 * stored. Once the stream has turned to frames it does not go back to heads.
 */
#include "platform/net/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quorvel::net {
namespace {

// What civetweb refuses in a head: a control character other than the line
// ends (its test is isprint() in the C locale, for bytes below 128).
bool refused_in_head(unsigned char c) {
  return c < 128 && c != '\r' && c != '\n' && (c < 0x20 || c > 0x7e);
}

bool ends_head(const std::string& head) {
  const std::string_view h(head);
  return h.ends_with("\n\n") || h.ends_with("\r\n\r\n");
}

}  // namespace

bool RequestGuard::feed(std::span<const char> bytes) {
  std::size_t i = 0;
  while (!cut_ && i < bytes.size()) {
    if (!frames_) {
      const char c = bytes[i++];
      // The size is tested before the append: a head that ends at exactly kMaxHead bytes passes,
      // one byte more cuts.
      if (refused_in_head(static_cast<unsigned char>(c)) || head_.size() == kMaxHead) {
        cut_ = true;
        break;
      }
      head_.push_back(c);
      if (ends_head(head_)) {
        cut_ = !end_head();
        head_.clear();
      }
    } else if (payload_left_ > 0) {
      // The minimum is taken in 64 bits, since an announced length may exceed size_t; the result
      // never exceeds the bytes at hand.
      const auto pass =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - i));
      payload_left_ -= pass;
      i += pass;
    } else {
      cut_ = !frame_byte(static_cast<std::uint8_t>(bytes[i++]));
    }
  }
  return !cut_;
}

bool RequestGuard::end_head() {
  std::string lower(head_);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest(lower);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("transfer-encoding:")) return false;
    if (line.starts_with("content-length:")) {
      std::string_view value = line.substr(15);
      while (value.starts_with(' ')) value.remove_prefix(1);
      while (value.ends_with(' ')) value.remove_suffix(1);
      // "0" and "000" pass; an empty value or "0, 0" is refused.
      if (value.empty() || value.find_first_not_of('0') != std::string_view::npos) return false;
    }
  }
  frames_ = lower.find("websocket") != std::string::npos;
  return true;
}

bool RequestGuard::frame_byte(std::uint8_t byte) {
  header_[header_size_++] = byte;
  if (header_size_ == 1) return (byte & 0x70) == 0;  // the reserved bits
  if (header_size_ == 2) {
    if ((byte & 0x80) == 0) return false;  // a client's frames are masked
    const unsigned length = byte & 0x7f;
    // The four mask bytes count as header, so a length code of 5 needs 6 bytes, 126 needs 8 and
    // 127 needs 14, which fills header_.
    header_needed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
  }
  if (header_size_ < header_needed_) return true;
  const unsigned short_length = header_[1] & 0x7f;
  std::uint64_t length = short_length;
  if (short_length >= 126) {
    const std::size_t bytes = short_length == 126 ? 2 : 8;
    length = 0;
    // Big-endian: the bytes 01 00 give 256.
    for (std::size_t k = 0; k < bytes; ++k) length = (length << 8) | header_[2 + k];
  }
  // Made ready for the next header now, because an empty payload leaves nothing to skip and the
  // very next byte starts another frame.
  header_size_ = 0;
  header_needed_ = 2;
  payload_left_ = length;
  return length <= max_frame_;
}

}  // namespace quorvel::net
