// Watches what one client sends to the HTTP and WebSocket server behind the
// TLS front, and says when the connection must be cut before the server
// reads on: civetweb allocates a WebSocket frame's whole payload as its
// header announces it (up to 2 GiB) before any handler of ours can refuse
// it, so a host that forges a page's Origin could make the program hold
// that much.
//
// The guard reads the bytes as civetweb does. Request heads end at the
// first "\n\n" or "\r\n\r\n"; a head with a byte civetweb refuses (a
// control character) is cut, as civetweb would close it. A head that
// announces a body (a Content-Length other than 0, or any Transfer-Encoding)
// is cut: the server answers GET alone, and without bodies in the stream
// every byte before an upgrade belongs to a head, so the guard cannot be
// led to see a head where civetweb sees a body. From the end of a head that
// names "websocket" anywhere, the bytes are frames. A frame must be masked,
// with its reserved bits clear, and announce at most `max_frame` bytes; else
// the connection is cut. A head that named "websocket" without being
// upgraded is followed by a head's text, which fails those rules at its
// first byte: the connection is cut, never read out of step.
//
// Single-threaded (the connection's carrier); allocates only for a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel::net {

class RequestGuard {
 public:
  // The longest head civetweb takes (its max_request_size).
  static constexpr std::size_t kMaxHead = 16 * 1024;

  explicit RequestGuard(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // The next bytes the client sent, in order. False: cut the connection
  // (and every later call is false too).
  bool feed(std::span<const char> bytes);

 private:
  bool end_head();
  bool frame_byte(std::uint8_t byte);

  const std::uint64_t max_frame_;
  bool cut_ = false;
  bool frames_ = false;
  std::string head_;
  // The frame being read: its header's bytes so far and how many it has,
  // then the payload's bytes still to pass.
  std::uint8_t header_[14] = {};
  std::size_t header_size_ = 0;
  std::size_t header_needed_ = 2;
  std::uint64_t payload_left_ = 0;
};

}  // namespace quorvel::net
