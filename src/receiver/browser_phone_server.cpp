// civetweb behind BrowserPhoneServer. Every civetweb callback catches what it
// calls: no exception may cross into the C library's threads.
#include "receiver/browser_phone_server.h"

#include <civetweb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/net/tls_front.h"
#include "receiver/browser_phone_guard.h"
#include "receiver/frame_budget.h"

namespace quorvel {
namespace {

constexpr std::string_view kFormatOpus = "format=opus";
constexpr std::string_view kFormatPcm = "format=pcm";
// 1013 "Try Again Later" (RFC 6455, IANA registry), then the reason.
constexpr char kBusyClose[] =
    "\x03\xf5"
    "busy";

// A frame that announces more is cut at the TLS front, before civetweb
// allocates for it; one above kMaxBrowserMessageBytes but within this is
// dropped by on_data as before, on a connection that goes on.
constexpr std::uint64_t kMaxGuardedFrame = 64 * 1024;

// The page loads only what it was built with and talks only to its own
// origin.
constexpr const char* kPagePolicy =
    "default-src 'self'; connect-src 'self' wss:; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string_view header(const mg_connection* conn, const char* name) {
  const char* value = mg_get_header(conn, name);
  return value ? std::string_view(value) : std::string_view();
}

// Written by hand: civetweb's header calls do nothing for a request that
// asked to become a WebSocket, and a refused upgrade must still read as one.
void reply_plain(mg_connection* conn, int status, const char* reason, std::string_view body) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: %zu\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n",
            status, reason, body.size());
  mg_write(conn, body.data(), body.size());
}

void serve(mg_connection* conn, const EmbeddedFile& file) {
  const std::string_view type = mime_type_for(file.path);
  const std::string length = std::to_string(file.bytes.size());
  mg_response_header_start(conn, 200);
  mg_response_header_add(conn, "Content-Type", type.data(), int(type.size()));
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
  mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
  mg_response_header_add(conn, "Content-Security-Policy", kPagePolicy, -1);
  mg_response_header_send(conn);
  const mg_request_info* request = mg_get_request_info(conn);
  if (std::strcmp(request->request_method, "HEAD") != 0) {
    mg_write(conn, file.bytes.data(), file.bytes.size());
  }
}

std::optional<BrowserFormat> format_of(const mg_request_info* request) {
  const std::string_view query = request->query_string ? request->query_string : "";
  if (query == kFormatOpus) return BrowserFormat::kOpus;
  if (query == kFormatPcm) return BrowserFormat::kPcm;
  return std::nullopt;
}

class CivetBrowserServer final : public BrowserPhoneServer {
 public:
  CivetBrowserServer(BrowserPhoneSite site, BrowserSenders& senders)
      : site_(std::move(site)), senders_(senders) {
    mg_init_library(MG_FEATURES_WEBSOCKET);
  }

  ~CivetBrowserServer() override {
    // civetweb first: its callbacks may still ask the front about a page,
    // and the front's connections end as civetweb closes their other side.
    if (context_) stop_civetweb();
    front_.reset();
    mg_exit_library();
  }

  CivetBrowserServer(const CivetBrowserServer&) = delete;
  CivetBrowserServer& operator=(const CivetBrowserServer&) = delete;

  Status listen() {
    // civetweb on loopback, at a port of the system's choosing, behind the
    // TLS front on the run's port (tls_front.h says why).
    const char* options[] = {"listening_ports", "127.0.0.1:0",
                             // One page sends; a few more may load files or
                             // be told the host is busy at the same time.
                             "num_threads", "8", "request_timeout_ms", "10000",
                             "enable_websocket_ping_pong", "yes", "websocket_timeout_ms", "10000",
                             "tcp_nodelay", "1", "enable_keep_alive", "yes",
                             // Empty CORS settings: civetweb then never
                             // answers a preflight or allows an origin itself.
                             "access_control_allow_origin", "", "access_control_allow_methods", "",
                             "access_control_allow_headers", "", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = &CivetBrowserServer::on_log;
    context_ = mg_start(&callbacks, this, options);
    if (!context_) {
      std::lock_guard lock(log_mutex_);
      return make_error("browser phone: " + (last_log_.empty()
                                                 ? std::string("the web server cannot start")
                                                 : last_log_));
    }
    std::array<mg_server_port, 2> bound{};
    if (mg_get_server_ports(context_, int(bound.size()), bound.data()) < 1) {
      return make_error("browser phone: the web server has no port");
    }
    inner_port_ = static_cast<std::uint16_t>(bound[0].port);
    mg_set_auth_handler(context_, "**", &CivetBrowserServer::on_check, this);
    mg_set_websocket_handler(context_, kBrowserSendPath, &CivetBrowserServer::on_connect,
                             &CivetBrowserServer::on_ready, &CivetBrowserServer::on_data,
                             &CivetBrowserServer::on_close, this);
    mg_set_request_handler(context_, "**", &CivetBrowserServer::on_request, this);

    auto front = net::TlsFront::start(
        site_.port, inner_port_,
        net::TlsIdentityPem{site_.certificate.certificate_pem, site_.certificate.key_pem},
        kMaxGuardedFrame);
    if (!front) return make_error("browser phone: " + front.error());
    front_ = std::move(*front);
    front_view_.store(front_.get());
    return {};
  }

 private:
  // civetweb's master thread reads its stop flag only between waits of 2 s
  // for a connection, which would hold every Stop of a run that long; a
  // connection made while mg_stop waits ends the wait.
  void stop_civetweb() {
    std::atomic<bool> stopped{false};
    std::thread waker([this, &stopped] {
      while (!stopped.load()) {
        net::knock(inner_port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    mg_stop(context_);
    stopped.store(true);
    waker.join();
  }

  struct Page {
    BrowserFormat format = BrowserFormat::kOpus;
    FrameBudget budget{FrameBudget::Clock::now()};
    bool busy = false;   // told so; its messages are not taken
    std::string source;  // its address, read while its connection surely stands
  };

  // The page's address, read off the front; nothing for a connection that
  // did not come through it.
  std::optional<std::string> peer(const mg_connection* conn) const {
    const mg_request_info* request = mg_get_request_info(conn);
    const net::TlsFront* front = front_view_.load();
    if (!front || !request) return std::nullopt;
    return front->peer_of(static_cast<std::uint16_t>(request->remote_port));
  }

  static CivetBrowserServer& self(const mg_connection* conn) {
    return *static_cast<CivetBrowserServer*>(mg_get_user_data(mg_get_context(conn)));
  }

  // Kept only to explain a failed start; nothing of civetweb's reaches
  // standard error.
  static int on_log(const mg_connection* conn, const char* message) {
    if (!conn || !message) return 1;
    CivetBrowserServer& server = self(conn);
    std::lock_guard lock(server.log_mutex_);
    server.last_log_ = message;
    return 1;
  }

  // 1: go on to the handler; 0: refused here.
  static int on_check(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    try {
      const std::string_view host = header(conn, "Host");
      if (!server.peer(conn) ||
          !browser_host_allowed(host, server.site_.port, server.site_.addresses())) {
        reply_plain(conn, 403, "Forbidden", "forbidden\n");
        return 0;
      }
      const mg_request_info* request = mg_get_request_info(conn);
      const bool socket =
          request->local_uri && std::strcmp(request->local_uri, kBrowserSendPath) == 0;
      if (socket && !browser_origin_allowed(header(conn, "Origin"), host)) {
        reply_plain(conn, 403, "Forbidden", "forbidden\n");
        return 0;
      }
      if (socket && !format_of(request)) {
        reply_plain(conn, 400, "Bad Request", "format=opus or format=pcm\n");
        return 0;
      }
      return 1;
    } catch (...) {
      return 0;
    }
  }

  static int on_request(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    try {
      const mg_request_info* request = mg_get_request_info(conn);
      const std::string_view method = request->request_method ? request->request_method : "";
      if (method != "GET" && method != "HEAD") {
        reply_plain(conn, 405, "Method Not Allowed", "method not allowed\n");
        return 405;
      }
      const std::string_view path = request->local_uri ? request->local_uri : "/";
      const EmbeddedFile* file = find_embedded_file(server.site_.files, path);
      if (!file) {
        reply_plain(conn, 404, "Not Found", "not found\n");
        return 404;
      }
      serve(conn, *file);
      return 200;
    } catch (...) {
      return 500;
    }
  }

  // Before the handshake's answer: the page cannot have gone yet, and with
  // it the front's record of its address.
  static int on_connect(const mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    try {
      const auto source = server.peer(conn);
      if (!source) return 1;
      std::lock_guard lock(server.pages_mutex_);
      server.pages_[const_cast<mg_connection*>(conn)].source = *source;
      return 0;
    } catch (...) {
      return 1;
    }
  }

  static void on_ready(mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    try {
      const mg_request_info* request = mg_get_request_info(conn);
      std::lock_guard lock(server.pages_mutex_);
      Page& page = server.pages_[conn];
      page.format = format_of(request).value_or(BrowserFormat::kOpus);
      if (server.sender_ != nullptr) {
        page.busy = true;
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, kBusyClose,
                           sizeof kBusyClose - 1);
        return;
      }
      server.sender_ = conn;
      server.senders_.opened(page.format, page.source);
    } catch (...) {
    }
  }

  static int on_data(mg_connection* conn, int bits, char* bytes, size_t length, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    try {
      std::lock_guard lock(server.pages_mutex_);
      const auto found = server.pages_.find(conn);
      if (found == server.pages_.end() || found->second.busy) return 0;
      // A page sends each packet as one whole binary message.
      if (opcode != MG_WEBSOCKET_OPCODE_BINARY || (bits & 0x80) == 0) return 1;
      if (length > kMaxBrowserMessageBytes) return 1;
      if (!found->second.budget.take(FrameBudget::Clock::now())) return 1;
      server.senders_.received(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
      return 1;
    } catch (...) {
      return 0;
    }
  }

  static void on_close(const mg_connection* conn, void* data) {
    auto& server = *static_cast<CivetBrowserServer*>(data);
    try {
      std::lock_guard lock(server.pages_mutex_);
      server.pages_.erase(const_cast<mg_connection*>(conn));
      if (server.sender_ == conn) {
        server.sender_ = nullptr;
        server.senders_.closed();
      }
    } catch (...) {
    }
  }

  BrowserPhoneSite site_;
  BrowserSenders& senders_;
  mg_context* context_ = nullptr;
  std::uint16_t inner_port_ = 0;
  std::unique_ptr<net::TlsFront> front_;
  // What civetweb's threads read: set once the front runs (a connection in
  // the moment before is refused).
  std::atomic<const net::TlsFront*> front_view_{nullptr};
  std::mutex log_mutex_;
  std::string last_log_;

  // Held while the senders are called, so they hear one page at a time.
  std::mutex pages_mutex_;
  std::map<mg_connection*, Page> pages_;
  const mg_connection* sender_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<BrowserPhoneServer>> BrowserPhoneServer::start(BrowserPhoneSite site,
                                                                      BrowserSenders& senders) {
  auto server = std::make_unique<CivetBrowserServer>(std::move(site), senders);
  if (Status listening = server->listen(); !listening) return listening.take_error();
  return std::unique_ptr<BrowserPhoneServer>(std::move(server));
}

}  // namespace quorvel
