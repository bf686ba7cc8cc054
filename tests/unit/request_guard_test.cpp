// The guard in front of the browser phone's server, fed what a client may
// send: each stream whole and, since TLS records cut it anywhere, a byte at
// a time.
#include "platform/net/request_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel::net {
namespace {

const std::string kUpgrade =
    "GET /send?format=opus HTTP/1.1\r\nHost: 10.0.0.2:47801\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked frame's header announcing `length` bytes (the mask is zeros).
std::string frame(std::uint64_t length, std::uint8_t first = 0x82) {
  // The default 0x82 is a final binary frame; the cases also use 0x88, a close, and 0xc2, which
  // sets a reserved bit.
  std::string f(1, static_cast<char>(first));
  // A WebSocket length takes one of three forms by size, and 0x80 in the second byte says the
  // frame is masked: 40 gives A8, 1920 gives FE 07 80, and 65536 gives FF and eight big-endian
  // bytes.
  if (length < 126) {
    f += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>(length >> shift);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(length >> shift);
  }
  return f + std::string(4, '\0');
}

std::string frame_with_payload(std::uint64_t length) {
  // XOR with a mask of zeros changes nothing, so the payload can go in as it is.
  return frame(length) + std::string(length, 'x');
}

TEST(RequestGuard, PassesWhatAPageSendsAndCutsWhatCivetwebWouldAllocateOrMisread) {
  // 65536 is one above 0xffff, so even the largest frame allowed needs the eight-byte length form.
  constexpr std::uint64_t kMax = 64 * 1024;
  // Frames that are too long come as a header without payload, so the cut must follow from the
  // announced length alone. 2^63 sets just the top bit of the length and must still count as too
  // long.
  const struct {
    const char* what;
    std::string stream;
    bool passes;
  } cases[] = {
      {"files, then the socket and its frames",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /assets/page.js HTTP/1.1\r\nHost: h\r\n\r\n" +
           kUpgrade + frame_with_payload(40) + frame_with_payload(1920) + frame_with_payload(200) +
           frame(0, 0x88),
       true},
      {"a frame of the largest size", kUpgrade + frame_with_payload(kMax), true},
      {"a frame announcing one byte more", kUpgrade + frame(kMax + 1), false},
      {"a frame announcing 2 GiB", kUpgrade + frame(std::uint64_t{1} << 31), false},
      {"a frame announcing 2^63", kUpgrade + frame(std::uint64_t{1} << 63), false},
      {"an unmasked frame", kUpgrade + std::string("\x82\x02hi", 4), false},
      {"reserved bits", kUpgrade + frame(2, 0xc2) + "hi", false},
      {"a head ended by bare line feeds, as civetweb takes it",
       "GET /send HTTP/1.1\nHost: h\nUpgrade: websocket\n\n" + frame(kMax + 1), false},
      {"a head naming websocket that was not upgraded, then a head",
       "GET /websocket HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n\r\n", false},
      {"no body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true},
      {"a body (one that could hide a head)",
       "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 30\r\n\r\n", false},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"a control character in a head", "GET / HTTP/1.1\r\nHost:\th\r\n\r\n", false},
      {"a head longer than civetweb takes",
       "GET / HTTP/1.1\r\nX: " + std::string(RequestGuard::kMaxHead, 'a') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestGuard whole(kMax);
    EXPECT_EQ(whole.feed(c.stream), c.passes);
    RequestGuard bytewise(kMax);
    bool passes = true;
    // feed() has to stand left of the &&: the other way round, the first refusal would keep the
    // remaining bytes from reaching the guard.
    for (const char b : c.stream) passes = bytewise.feed(std::string(1, b)) && passes;
    EXPECT_EQ(passes, c.passes);
  }
}

TEST(RequestGuard, OnceCutStaysCut) {
  RequestGuard guard(100);
  EXPECT_FALSE(guard.feed(kUpgrade + frame(101)));
  // This frame is within the limit of 100, so only the earlier cut can refuse it.
  EXPECT_FALSE(guard.feed(frame_with_payload(10)));
}

}  // namespace
}  // namespace quorvel::net
