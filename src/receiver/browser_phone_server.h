// The browser phone's server: HTTPS and one WebSocket path on TCP at the
// run's port, on every IPv4 address, serving the sender page from memory
// and taking each binary message of the page as one sealed packet
// (civetweb on loopback behind a TLS front of OpenSSL, tls_front.h).
//
// It faces the local network, so (browser_phone_guard.h) every request
// must name one of this computer's addresses with the port as its Host,
// and the socket "/send" must be opened by our own page's origin. One page
// sends at a time: a second one is told the host is busy (its socket is
// closed at once with code 1013, "busy") and the first goes on. A message
// over 4096 bytes, a text message, a fragment, or a frame beyond the page's
// FrameBudget is dropped, as a bad datagram is, and the page goes on.
//
//   wss://HOST:PORT/send?format=opus   20 ms Opus packets, 48 kHz mono
//   wss://HOST:PORT/send?format=pcm    20 ms of 16-bit PCM, 48 kHz mono
//
// Threads: civetweb's own threads call BrowserSenders, one call at a time.
// Destroying the server closes every page (BrowserSenders::closed runs for
// the sending one) and returns once civetweb's threads have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/webview/embedded_files.h"
#include "receiver/browser_certificate.h"

namespace quorvel {

enum class BrowserFormat { kOpus, kPcm };

// What the server tells its owner about the sending page.
class BrowserSenders {
 public:
  virtual ~BrowserSenders() = default;
  // A page began to send, in `format`, from `source` (its address,
  // "192.168.1.31"). The page before it, if any, has closed.
  virtual void opened(BrowserFormat format, const std::string& source) = 0;
  // One message of that page, within its budget; valid during the call.
  virtual void received(std::span<const std::uint8_t> packet) = 0;
  // That page has gone.
  virtual void closed() = 0;
};

struct BrowserPhoneSite {
  std::span<const EmbeddedFile> files;  // "/" serves "index.html"
  BrowserCertificate certificate;
  std::uint16_t port = 0;
  // The addresses a Host may name; asked at every request, as adapters come
  // and go.
  std::function<std::vector<std::string>()> addresses;
};

class BrowserPhoneServer {
 public:
  // Listens (failure: e.g. "browser phone: cannot listen on TCP port 47801:
  // Address already in use"; or TLS that cannot start).
  static Result<std::unique_ptr<BrowserPhoneServer>> start(BrowserPhoneSite site,
                                                           BrowserSenders& senders);
  virtual ~BrowserPhoneServer() = default;
};

// The largest message taken: the largest datagram.
inline constexpr std::size_t kMaxBrowserMessageBytes = 4096;

// The socket's path.
inline constexpr const char* kBrowserSendPath = "/send";

}  // namespace quorvel
