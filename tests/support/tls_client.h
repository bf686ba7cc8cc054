// A browser's side of the browser phone's server, for tests: TLS to
// 127.0.0.1 with OpenSSL (the certificate is taken as it comes, as a user
// who accepted the warning does), requests written by hand, and WebSocket
// frames masked as a browser masks them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace quorvel::testing {

struct WebSocketFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close...
  std::vector<std::uint8_t> payload;
};

class TlsClient {
 public:
  // Connects and completes the handshake; valid() is false when it failed.
  explicit TlsClient(std::uint16_t port);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  // The server certificate's SHA-256, "AB:CD:..." as browsers show it.
  std::string peer_fingerprint() const;

  bool write(std::string_view bytes);
  // Sends `request` and reads the response's head (to the blank line) and,
  // when it names a Content-Length, its body. The status code; 0 when no
  // response came.
  int exchange(const std::string& request, std::string* head = nullptr,
               std::string* body = nullptr);

  // After a 101: one frame as a browser sends it (masked).
  bool send_frame(int opcode, std::span<const std::uint8_t> payload, bool fin = true);
  // The next frame from the server; nothing when the connection closed or
  // nothing came within `timeout`.
  std::optional<WebSocketFrame> read_frame(std::chrono::milliseconds timeout);

 private:
  bool read_exact(std::uint8_t* into, std::size_t count);
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;  // read past the head
};

// "GET PATH HTTP/1.1" with Host, and the upgrade headers when `origin` is
// given (an empty origin: the header is left out).
std::string http_get(const std::string& host, const std::string& path);
std::string websocket_upgrade(const std::string& host, const std::string& path,
                              const std::optional<std::string>& origin);

}  // namespace quorvel::testing
