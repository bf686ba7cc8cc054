// civetweb behind LoopbackServer. Every civetweb callback catches what it
// calls: no exception may cross into the C library's threads.
#include "platform/webview/loopback_server.h"

#include <civetweb.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/loopback_guard.h"
#include "platform/webview/loopback_page.h"

namespace quorvel {
namespace {

constexpr std::string_view kSessionCookie = "quorvel-session";
constexpr std::string_view kOpenPath = "/open";
// The "=" is part of the constant because open_window strips it as a prefix, leaving the bare
// token.
constexpr std::string_view kTokenParameter = "t=";
// Tokens that were issued but never used are few (one per window opened);
// this bound only stops a runaway caller from growing the set without end.
constexpr std::size_t kMaxLaunchTokens = 64;
// A page sends commands and their arguments, never more than a few KiB.
constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
// Zero must stay last: binding it takes whatever port is free, so an entry after it would hardly
// ever be tried.
constexpr std::array<std::uint16_t, 10> kPorts = {47819, 47820, 47821, 47822, 47823,
                                                  47824, 47825, 47826, 47827, 0};

// A missing header and an empty one both come back as an empty view. The view points into
// civetweb's request data, so use it only while that request is being handled.
std::string_view header(const mg_connection* conn, const char* name) {
  const char* value = mg_get_header(conn, name);
  return value ? std::string_view(value) : std::string_view();
}

void respond(mg_connection* conn, int status, std::string_view type, std::string_view body,
             std::span<const std::pair<const char*, std::string>> extra = {}) {
  // Headers are collected between start and send, so every one must be added before
  // mg_response_header_send. A length of -1 tells civetweb the value is null-terminated; the type
  // is a view and passes its size instead.
  mg_response_header_start(conn, status);
  if (!type.empty()) mg_response_header_add(conn, "Content-Type", type.data(), int(type.size()));
  const std::string length = std::to_string(body.size());
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
  for (const auto& [name, value] : extra) mg_response_header_add(conn, name, value.c_str(), -1);
  mg_response_header_send(conn);
  // A HEAD reply announces the Content-Length a GET would get but carries no body bytes.
  const mg_request_info* request = mg_get_request_info(conn);
  if (!body.empty() && std::strcmp(request->request_method, "HEAD") != 0) {
    mg_write(conn, body.data(), body.size());
  }
}

// Written by hand: civetweb's header calls do nothing for a request that
// asked to become a WebSocket, and a refused upgrade must still read 403.
void refuse(mg_connection* conn) {
  // Content-Length is counted by hand: "forbidden" is 9 bytes and the newline makes 10. Change the
  // two together, or the client waits for missing bytes or cuts the text.
  mg_printf(conn,
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Connection: close\r\n"
            "\r\n"
            "forbidden\n");
}

class CivetServer final : public LoopbackServer {
 public:
  CivetServer(LoopbackSite site, LoopbackPages& pages, std::string session)
      : site_(std::move(site)),
        pages_(pages),
        session_(std::move(session)),
        page_html_(page_for(site_)) {
    // Paired with mg_exit_library in the destructor. LoopbackServer::start builds one object per
    // port it tries, so the pair runs for failed attempts too.
    mg_init_library(MG_FEATURES_WEBSOCKET);
  }

  ~CivetServer() override {
    // Stopping first matters: mg_stop joins civetweb's threads, whose last on_close calls still
    // use the maps, the mutexes and pages_. After a failed listen there is no context to stop.
    if (context_) mg_stop(context_);
    mg_exit_library();
  }

  CivetServer(const CivetServer&) = delete;
  CivetServer& operator=(const CivetServer&) = delete;

  // Tries the port; the error is civetweb's last complaint.
  Status listen(std::uint16_t port) {
    // Naming the address keeps the listener off the machine's other network interfaces; a bare
    // port number would bind them all.
    const std::string ports = "127.0.0.1:" + std::to_string(port);
    // Empty CORS settings: civetweb then never answers a preflight or adds
    // an Allow-Origin header of its own.
    const char* options[] = {
        "listening_ports", ports.c_str(), "num_threads", "12", "request_timeout_ms", "10000",
        // Replies are small and awaited one by one: no
        // waiting for the peer's delayed acknowledgement.
        "tcp_nodelay", "1", "enable_websocket_ping_pong", "yes", "websocket_timeout_ms", "10000",
        "access_control_allow_origin", "", "access_control_allow_methods", "",
        "access_control_allow_headers", "", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = &CivetServer::on_log;
    // Passing `this` as user data is what lets self() find the server from a connection, which
    // on_log needs because it receives no data pointer of its own.
    context_ = mg_start(&callbacks, this, options);
    if (!context_) {
      std::lock_guard lock(log_mutex_);
      return make_error(last_log_.empty() ? "cannot listen on " + ports : last_log_);
    }
    std::array<mg_server_port, 4> bound{};
    const int count = mg_get_server_ports(context_, int(bound.size()), bound.data());
    // For port 0 the real number is known only now. It is stored before the handlers are
    // registered because on_check compares Host and Origin with it.
    port_ = count > 0 ? static_cast<std::uint16_t>(bound[0].port) : port;
    // The "**" pattern covers every path, so on_check runs ahead of both the request handler and
    // the channel's upgrade.
    mg_set_auth_handler(context_, "**", &CivetServer::on_check, this);
    // data() can serve as a C string here because the constant views a whole string literal, which
    // ends in a null.
    mg_set_websocket_handler(context_, kBridgeChannelPath.data(), &CivetServer::on_connect,
                             &CivetServer::on_ready, &CivetServer::on_data, &CivetServer::on_close,
                             this);
    mg_set_request_handler(context_, "**", &CivetServer::on_request, this);
    return {};
  }

  std::uint16_t port() const override { return port_; }

  Result<std::string> issue_launch_url() override {
    auto token = fresh_secret();
    if (!token) return make_error("the system's secure random source did not answer");
    {
      // The token is stored before the URL is handed out, so a browser cannot arrive ahead of it.
      // Making room first keeps the set at 64 or fewer.
      std::lock_guard lock(tokens_mutex_);
      if (tokens_.size() >= kMaxLaunchTokens) tokens_.erase(tokens_.begin());
      tokens_.insert(*token);
    }
    return loopback_origin(port_) + std::string(kOpenPath) + "?" + std::string(kTokenParameter) +
           *token;
  }

  bool send(std::uint64_t page, std::string_view text) override {
    // Held while writing, so the page's close cannot finish (and civetweb
    // cannot reuse the connection) under the write.
    std::lock_guard lock(pages_mutex_);
    const auto found = by_id_.find(page);
    if (found == by_id_.end()) return false;
    // The connection's own lock keeps this frame from mixing with anything another thread writes
    // to the same socket, such as a ping.
    mg_lock_connection(found->second);
    const int written =
        mg_websocket_write(found->second, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    mg_unlock_connection(found->second);
    // A failed write also gives false, just like an unknown page id.
    return written > 0;
  }

 private:
  // Static because the constructor calls it while members are still being initialised. A page
  // absent from the files gives an empty string, not an error.
  static std::string page_for(const LoopbackSite& site) {
    const EmbeddedFile* file = find_embedded_file(site.files, site.page);
    if (!file) return {};
    const std::string_view html(reinterpret_cast<const char*>(file->bytes.data()),
                                file->bytes.size());
    return page_with_bridge(html, site.bridge_script);
  }

  static CivetServer& self(const mg_connection* conn) {
    return *static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
  }

  // Kept only to explain a failed start; nothing of civetweb's reaches
  // standard error.
  static int on_log(const mg_connection* conn, const char* message) {
    // A nonzero return tells civetweb the message has been dealt with, so it does not log it
    // itself.
    if (!conn || !message) return 1;
    CivetServer& server = self(conn);
    std::lock_guard lock(server.log_mutex_);
    server.last_log_ = message;
    return 1;
  }

  bool session_presented(const mg_connection* conn) const {
    const auto value = cookie_value(header(conn, "Cookie"), kSessionCookie);
    return value && secrets_equal(*value, session_);
  }

  // 1: go on to the handler; 0: refused here.
  static int on_check(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetServer*>(data);
    try {
      if (!loopback_host_allowed(header(conn, "Host"), server.port_)) {
        refuse(conn);
        return 0;
      }
      const mg_request_info* request = mg_get_request_info(conn);
      const bool channel = request->local_uri && kBridgeChannelPath == request->local_uri;
      // Both proofs are needed for the channel: the right Origin without the cookie is refused,
      // and so is the cookie with another Origin.
      if (channel && !(loopback_origin_allowed(header(conn, "Origin"), server.port_) &&
                       server.session_presented(conn))) {
        refuse(conn);
        return 0;
      }
      return 1;
    } catch (...) {
      // A check that throws counts as a refusal, so an error never lets a request through.
      return 0;
    }
  }

  // Returning a nonzero status marks the request as handled; 0 would let civetweb go on to its own
  // handling of the path.
  static int on_request(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetServer*>(data);
    try {
      const mg_request_info* request = mg_get_request_info(conn);
      const std::string_view method = request->request_method ? request->request_method : "";
      if (method != "GET" && method != "HEAD") {
        respond(conn, 405, "text/plain; charset=utf-8", "method not allowed\n",
                std::array{std::pair<const char*, std::string>{"Allow", "GET, HEAD"}});
        return 405;
      }
      const std::string_view path = request->local_uri ? request->local_uri : "/";
      if (path == kOpenPath) return server.open_window(conn, request);
      // Without an icon this path falls through to the embedded files like any other.
      if (path == kWindowIconPath && !server.site_.icon_png.empty()) {
        const auto& icon = server.site_.icon_png;
        respond(conn, 200, "image/png",
                std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
        return 200;
      }
      const EmbeddedFile* file = find_embedded_file(server.site_.files, path);
      if (!file) {
        respond(conn, 404, "text/plain; charset=utf-8", "not found\n");
        return 404;
      }
      // The page is sent from the copy built in the constructor, which already holds the bridge
      // script; other files go out byte for byte.
      if (file->path == server.site_.page) {
        respond(conn, 200, mime_type_for(file->path), server.page_html_);
      } else {
        respond(conn, 200, mime_type_for(file->path),
                std::string_view(reinterpret_cast<const char*>(file->bytes.data()),
                                 file->bytes.size()));
      }
      return 200;
    } catch (...) {
      return 500;
    }
  }

  // Spends a launch token for the session cookie and sends the window on
  // to the page, so the token is not even in the page's address.
  int open_window(mg_connection* conn, const mg_request_info* request) {
    std::string_view query = request->query_string ? request->query_string : "";
    bool spent = false;
    // The token must be the whole rest of the query: "t=abc" is compared as "abc", but "t=abc&x=1"
    // as "abc&x=1", which matches nothing.
    if (query.starts_with(kTokenParameter)) {
      query.remove_prefix(kTokenParameter.size());
      std::lock_guard lock(tokens_mutex_);
      for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
        if (secrets_equal(*it, query)) {
          // Finding and erasing happen under one lock, so of two requests with the same token only
          // one succeeds. The loop must end here because erase invalidates the iterator.
          tokens_.erase(it);
          spent = true;
          break;
        }
      }
    }
    if (!spent) {
      refuse(conn);
      return 403;
    }
    const std::array<std::pair<const char*, std::string>, 2> extra = {{
        {"Set-Cookie",
         std::string(kSessionCookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict"},
        {"Location", "/"},
    }};
    // 303 makes the browser fetch "/" with a new GET, which already carries the cookie.
    respond(conn, 303, "", "", extra);
    return 303;
  }

  // Zero accepts the upgrade; on_check has already tested its Host, Origin and cookie.
  static int on_connect(const mg_connection*, void*) { return 0; }

  static void on_ready(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetServer*>(data);
    try {
      std::uint64_t id = 0;
      {
        std::lock_guard lock(server.pages_mutex_);
        // Ids start at 1 and are not reused, whereas civetweb may reuse a connection's address for
        // a later page.
        id = ++server.next_page_;
        server.by_id_[id] = conn;
        server.by_connection_[conn] = id;
      }
      // Called after the lock is released, since `send` takes the same mutex and an owner replying
      // from here would deadlock. The page is already in both maps, so such a send finds it.
      server.pages_.opened(id);
    } catch (...) {
    }
  }

  static int on_data(mg_connection* conn, int bits, char* text, size_t length, void* data) {
    auto& server = *static_cast<CivetServer*>(data);
    // The low four bits are the opcode and 0x80 marks the final fragment, so a whole text message
    // arrives as 0x81. Returning 0 closes the channel; 1 keeps it open.
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    // Only whole text messages are calls; a page never fragments one.
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0) return 1;
    // A message of exactly 1048576 bytes is accepted; one byte more ends the channel.
    if (length > kMaxMessageBytes) return 0;
    try {
      std::uint64_t id = 0;
      {
        std::lock_guard lock(server.pages_mutex_);
        const auto found = server.by_connection_.find(conn);
        if (found == server.by_connection_.end()) return 0;
        id = found->second;
      }
      server.pages_.received(id, std::string(text, length));
      return 1;
    } catch (...) {
      return 0;
    }
  }

  static void on_close(const mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetServer*>(data);
    try {
      std::uint64_t id = 0;
      {
        // Waits here while a `send` is writing. Both entries go before the owner is told, so a
        // later send to this id returns false.
        std::lock_guard lock(server.pages_mutex_);
        const auto found = server.by_connection_.find(const_cast<mg_connection*>(conn));
        if (found == server.by_connection_.end()) return;
        id = found->second;
        server.by_id_.erase(id);
        server.by_connection_.erase(found);
      }
      server.pages_.closed(id);
    } catch (...) {
    }
  }

  // Must be declared before page_html_, which is built from it. Its file and icon spans are only
  // views, so that memory has to outlive the server.
  LoopbackSite site_;
  // Must outlive the server, because destroying the server still reports closed pages through it.
  LoopbackPages& pages_;
  const std::string session_;
  const std::string page_html_;
  mg_context* context_ = nullptr;
  std::uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::string last_log_;

  std::mutex tokens_mutex_;
  std::set<std::string> tokens_;

  std::mutex pages_mutex_;
  std::uint64_t next_page_ = 0;
  // The two maps mirror each other and change together under pages_mutex_: by_id_ serves `send`,
  // by_connection_ serves the callbacks.
  std::map<std::uint64_t, mg_connection*> by_id_;
  std::map<mg_connection*, std::uint64_t> by_connection_;
};

}  // namespace

std::span<const std::uint16_t> loopback_ports() {
  return kPorts;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(
    LoopbackSite site, LoopbackPages& pages, std::span<const std::uint16_t> ports) {
  auto session = fresh_secret();
  if (!session) return make_error("the system's secure random source did not answer");
  // This error survives only when `ports` is empty; otherwise each attempt replaces it.
  Status last = make_error("no port to listen on");
  for (const std::uint16_t port : ports) {
    // Each port gets a new server with the same session secret. If 47819 is taken, that object is
    // destroyed at the end of its pass and the next one tries 47820.
    auto server = std::make_unique<CivetServer>(site, pages, *session);
    last = server->listen(port);
    if (last) return std::unique_ptr<LoopbackServer>(std::move(server));
  }
  return last.take_error();
}

}  // namespace quorvel
