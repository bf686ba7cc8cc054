// The loopback server of the browser window: HTTP and WebSocket on
// 127.0.0.1 (civetweb), serving the control screen from memory and
// carrying one channel per open page.
//
// Any program of the machine and any web page the user opens can reach
// it, so it answers 403 and changes nothing unless (loopback_guard.h):
// - every request names 127.0.0.1 or localhost with our port as its Host;
// - a channel's upgrade comes from our own origin and carries the session
//   cookie. The cookie (HttpOnly, SameSite=Strict) is given once for each
//   launch token: the browser's command line holds only the token, which is
//   spent when the window first loads.
// Page files hold nothing secret and need no cookie. No response carries
// CORS headers, and no page may frame ours. The secrets are never logged.
//
// Threads: civetweb's own threads call LoopbackPages; `send` and
// `issue_launch_url` may be called from any thread. Destroying the server
// closes every channel (LoopbackPages::closed runs for each) and returns
// once civetweb's threads have ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/webview/embedded_files.h"

namespace quorvel {

// What the server tells its owner about pages, on civetweb's threads. Each
// call must return quickly: hand the work to another thread.
class LoopbackPages {
 public:
  virtual ~LoopbackPages() = default;
  virtual void opened(std::uint64_t page) = 0;
  // One text message of the page, as it came.
  virtual void received(std::uint64_t page, std::string text) = 0;
  virtual void closed(std::uint64_t page) = 0;
};

struct LoopbackSite {
  std::span<const EmbeddedFile> files;  // served at "/" + path
  std::string page;                     // the file "/" serves
  std::string bridge_script;            // put into that page's head
  std::span<const unsigned char> icon_png;
};

class LoopbackServer {
 public:
  // Listens on the first of `ports` that is free on 127.0.0.1 (0: any
  // port). The error is the last refusal's text.
  static Result<std::unique_ptr<LoopbackServer>> start(LoopbackSite site, LoopbackPages& pages,
                                                       std::span<const std::uint16_t> ports);

  virtual ~LoopbackServer() = default;

  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:PORT/open?t=TOKEN" with a fresh one-time token.
  // Fails only when the system's secure random source does not answer.
  virtual Result<std::string> issue_launch_url() = 0;
  // Sends one text message to a page; false when that page has gone.
  virtual bool send(std::uint64_t page, std::string_view text) = 0;
};

// The ports the window's server tries in turn: one fixed port (so the
// page's origin, and with it its saved choices, stays the same from run to
// run), a few neighbours, then any free port.
std::span<const std::uint16_t> loopback_ports();

}  // namespace quorvel
