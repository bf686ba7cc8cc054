/*
 * Builds the script that links a page to the program over a WebSocket, and puts a script and an
 * icon link into the page's HTML. The script numbers each call, keeps its promise in a map and
 * settles it when a reply with that number arrives. Messages sent before the socket opens wait in
 * a queue. The C++ side only assembles text and holds no state.
 */
#include "platform/webview/loopback_page.h"

#include <cctype>

#include "platform/webview/webview.h"

namespace quorvel {
namespace {

// Where the text after "<head" (any letter case, with or without
// attributes) ends; npos when there is no head tag.
std::size_t after_head_tag(std::string_view html) {
  // Tries each '<' in turn and returns the position just past the tag's '>'. For "<head><title>"
  // that is 6.
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::string_view rest = html.substr(at + 1);
    // Four letters and the character after them are needed; with less text left, no later '<' can
    // fit either.
    if (rest.size() < 5) break;
    bool head = true;
    for (std::size_t i = 0; i < 4; ++i) {
      head = head && std::tolower(static_cast<unsigned char>(rest[i])) == "head"[i];
    }
    const char next = rest[4];
    // The character after the name must end it, otherwise "<header>" would match.
    if (!head || !(next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r')) {
      continue;
    }
    const auto close = html.find('>', at);
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// When the socket closes, every waiting call is settled with an error, so no promise hangs, and
// queued messages are dropped. The next send opens a new socket. Numbers keep rising across
// sockets, so a new call does not reuse an old one's number. The check at the top makes a second
// run in the same page do nothing.
std::string loopback_bridge_script() {
  // Replies are matched to calls by number; anything else on the channel
  // is an event. The first channel opens at once so that events reach the
  // page before its first call.
  std::string channel = R"JS((() => {
  if (window.__quorvelPost) return;
  const lost = "the connection to quorvel was lost";
  const waiting = new Map();
  let next = 1;
  let socket = null;
  let queued = [];
  const open = () => {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + )JS";
  // The path goes into the script as a quoted literal without escaping, so kBridgeChannelPath must
  // not contain a quote or a backslash.
  channel += '"';
  channel += kBridgeChannelPath;
  channel += '"';
  channel += R"JS();
    socket = ws;
    ws.onopen = () => {
      for (const text of queued) ws.send(text);
      queued = [];
    };
    ws.onmessage = (message) => {
      let reply;
      try {
        reply = JSON.parse(message.data);
      } catch (e) {
        return;
      }
      if (!reply || typeof reply !== "object") return;
      if (typeof reply.id === "number") {
        const done = waiting.get(reply.id);
        if (done) {
          waiting.delete(reply.id);
          done(reply);
        }
      } else if (typeof reply.event === "string" && window.__quorvelEmit) {
        window.__quorvelEmit(reply.event, reply.payload);
      }
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      queued = [];
      const failed = [...waiting.values()];
      waiting.clear();
      for (const done of failed) done({ error: lost });
    };
  };
  const send = (message) => {
    const text = JSON.stringify(message);
    if (!socket) open();
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else queued.push(text);
  };
  const post = (message) =>
    new Promise((done) => {
      const id = next++;
      waiting.set(id, done);
      send({ id, name: message.name, args: message.args });
    });
  // Links: one meant for a new window (target _blank, Ctrl or Shift) goes
  // to the system's opener, which decides what it may open; no other link
  // leaves the page, and neither does window.open.
  document.addEventListener(
    "click",
    (event) => {
      const link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
      if (!link) return;
      const url = new URL(link.href, location.href);
      const outside = link.target === "_blank" || event.ctrlKey || event.shiftKey || event.metaKey;
      if (!outside && url.origin === location.origin) return;
      event.preventDefault();
      if (outside) send({ open: url.href });
    },
    true,
  );
  window.open = (url) => {
    if (url !== undefined) send({ open: new URL(String(url), location.href).href });
    return null;
  };
  Object.defineProperty(window, "__quorvelPost", { value: post });
  open();
})();
)JS";
  // The channel comes first because it defines the __quorvelPost that the bridge's expression
  // calls.
  return channel + bridge_script("window.__quorvelPost(message)");
}

// The script is inserted as it stands, so it must not contain a closing script tag, which would
// end the element early.
std::string page_with_bridge(std::string_view html, std::string_view script) {
  std::string insert = "<link rel=\"icon\" type=\"image/png\" href=\"" +
                       std::string(kWindowIconPath) + "\"><script>" + std::string(script) +
                       "</script>";
  // Placed at the start of the head so that the bridge runs before the page's own scripts there.
  // Without a head tag it goes in front of everything.
  const std::size_t at = after_head_tag(html);
  std::string page;
  page.reserve(html.size() + insert.size());
  if (at == std::string_view::npos) {
    page.append(insert).append(html);
  } else {
    page.append(html.substr(0, at)).append(insert).append(html.substr(at));
  }
  return page;
}

}  // namespace quorvel
