/*
 * Speaks HTTP/1.1 and WebSocket over one blocking TLS connection to 127.0.0.1. The constructor
 * connects and shakes hands, and ssl_ is set only once that has succeeded. SSL_read may return
 * more than a response head, so exchange() keeps the surplus in pending_, which read_exact()
 * drains before it reads the connection. A WebSocket session starts with exchange() on the text
 * from websocket_upgrade(); send_frame() and read_frame() then carry the messages.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

namespace quorvel::testing {

TlsClient::TlsClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the handshake, so that a server which accepts and then stays silent makes
  // SSL_connect fail instead of hanging the test.
  timeval wait{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) return;
  SSL* ssl = SSL_new(context_);
  if (!ssl) return;
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsClient::~TlsClient() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (context_) SSL_CTX_free(context_);
  // SSL_set_fd leaves the descriptor's ownership here, and SSL_shutdown still needs it open, so it
  // is closed last.
  if (fd_ >= 0) ::close(fd_);
}

// The SHA-256 of the certificate as upper-case hex pairs: digest bytes 0x0a, 0xff would read
// "0A:FF". Empty without a connection or a certificate.
std::string TlsClient::peer_fingerprint() const {
  if (!ssl_) return {};
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  X509_free(certificate);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

bool TlsClient::write(std::string_view bytes) {
  return ssl_ && SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
}

// With 3 bytes pending and a count of 10, 3 are copied and the other 7 come from SSL_read, in as
// many calls as it takes. After a false return the bytes already taken are not put back.
bool TlsClient::read_exact(std::uint8_t* into, std::size_t count) {
  std::size_t got = 0;
  const std::size_t buffered = std::min(count, pending_.size());
  std::memcpy(into, pending_.data(), buffered);
  pending_.erase(0, buffered);
  got = buffered;
  while (got < count) {
    const int n = SSL_read(ssl_, into + got, int(count - got));
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

int TlsClient::exchange(const std::string& request, std::string* head, std::string* body) {
  if (!write(request)) return 0;
  // What was read past the last response belongs to this one.
  std::string text = std::move(pending_);
  pending_.clear();
  char chunk[4096];
  std::size_t end = std::string::npos;
  while ((end = text.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return 0;
    text.append(chunk, std::size_t(n));
  }
  std::string response_head = text.substr(0, end + 4);
  // May hold the start of the body or, after an upgrade response, the first WebSocket frames,
  // which read_frame() then finds here.
  pending_ = text.substr(end + 4);
  // The body is read whether or not the caller wants it: left unread, the
  // next exchange on this connection would take it for its response's head
  // (when it came in a record of its own).
  const auto at = response_head.find("Content-Length: ");
  if (at != std::string::npos) {
    const std::size_t length = std::stoul(response_head.substr(at + 16));
    std::vector<std::uint8_t> bytes(length);
    if (!read_exact(bytes.data(), length)) return 0;
    if (body) body->assign(bytes.begin(), bytes.end());
  }
  if (head) *head = response_head;
  // Twelve characters cover "HTTP/1.1 " and the three status digits, so "HTTP/1.1 200 OK" gives
  // 200.
  if (response_head.size() < 12 || response_head.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(response_head.substr(9, 3));
}

// A client must mask its frames, hence the 0x80 in the length byte. The length takes its shortest
// form: 300 bytes go out as 0xfe, 0x01, 0x2c. With `fin` false the message continues in a later
// frame.
bool TlsClient::send_frame(int opcode, std::span<const std::uint8_t> payload, bool fin) {
  std::string frame;
  frame += char((fin ? 0x80 : 0) | (opcode & 0x0f));
  if (payload.size() < 126) {
    frame += char(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += char(0x80 | 126);
    frame += char(payload.size() >> 8);
    frame += char(payload.size() & 0xff);
  } else {
    frame += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += char((payload.size() >> shift) & 0xff);
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i & 3]);
  return write(frame);
}

std::optional<WebSocketFrame> TlsClient::read_frame(std::chrono::milliseconds timeout) {
  if (!ssl_) return std::nullopt;
  // The limit applies to each wait on the socket, not to the frame as a whole, and stays in force
  // for later reads, those of exchange() included.
  timeval wait{long(timeout.count() / 1000), long((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::uint8_t header[2];
  if (!read_exact(header, 2)) return std::nullopt;
  std::uint64_t length = header[1] & 0x7f;
  if (length == 126 || length == 127) {
    std::uint8_t extended[8];
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (!read_exact(extended, bytes)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
  }
  WebSocketFrame frame;
  // The FIN bit is not passed on, and the payload is taken as it comes, since a server's frames
  // are unmasked.
  frame.opcode = header[0] & 0x0f;
  frame.payload.resize(length);
  if (length > 0 && !read_exact(frame.payload.data(), length)) return std::nullopt;
  return frame;
}

std::string http_get(const std::string& host, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
}

std::string websocket_upgrade(const std::string& host, const std::string& path,
                              const std::optional<std::string>& origin) {
  // The key is fixed, so the accept value a server derives from it is the same for each upgrade.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (origin) request += "Origin: " + *origin + "\r\n";
  return request + "\r\n";
}

}  // namespace quorvel::testing
