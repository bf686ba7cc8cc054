// OpenSSL and POSIX sockets behind TlsFront.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "platform/net/request_guard.h"
#include "platform/net/tls_front.h"
#include "platform/os/unique_fd.h"

namespace quorvel::net {
namespace {

// The longest a thread sleeps in poll() before it looks at `stopping_` again, which is how the
// threads here learn that the front is being destroyed.
constexpr int kPollMs = 200;
constexpr std::size_t kMaxConnections = 16;
// A handshake, or a write the peer does not take, that lasts this long is
// the peer gone (or one that holds a thread on purpose).
constexpr std::chrono::seconds kStallLimit{10};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;
using SslContext = std::unique_ptr<SSL_CTX, SslFree>;

// Builds the server context from the PEM texts, or gives null when a step fails. A certificate and
// a key that are each readable but do not belong together are refused by
// SSL_CTX_check_private_key.
SslContext make_context(const TlsIdentityPem& identity) {
  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return nullptr;
  // The memory BIO reads the string in place without copying it, so `identity` must stay alive
  // until the BIO is freed.
  BIO* text =
      BIO_new_mem_buf(identity.certificate_pem.data(), int(identity.certificate_pem.size()));
  X509* certificate = text ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(text);
  text = BIO_new_mem_buf(identity.key_pem.data(), int(identity.key_pem.size()));
  EVP_PKEY* key = text ? PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(text);
  const bool ready = certificate && key &&
                     SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
                     SSL_CTX_use_PrivateKey(context.get(), key) == 1 &&
                     SSL_CTX_check_private_key(context.get()) == 1 &&
                     SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1;
  // The context took its own references to both objects, so these are released on success and
  // failure alike; both free functions accept null.
  X509_free(certificate);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ready) return nullptr;
  // With partial writes SSL_write may return after one record, so its callers must advance by the
  // returned count, as pump() does with `sent`.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// Sleeps in slices of kPollMs so that a stop is noticed long before the deadline. True also covers
// POLLERR and POLLHUP: the caller's next SSL call then finds out what happened.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline,
              const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd one{fd, events, 0};
    const int ready = ::poll(&one, 1, kPollMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Runs one SSL call on a non-blocking socket to its end, waiting as it
// asks; its result, or <= 0 when it failed, stalled or the front stops.
template <class Call>
int finish(SSL* ssl, int fd, const std::atomic<bool>& stopping, Call call) {
  // One deadline covers the whole call and progress does not extend it: a handshake that trickles
  // in byte by byte still ends after about 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  for (;;) {
    const int result = call();
    if (result > 0) return result;
    // SSL_get_error also looks at this thread's error queue, so the queue is emptied after each
    // failure; a leftover entry would make a later WANT_READ look like a fatal error.
    const int error = SSL_get_error(ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
      if (!wait_for(fd, POLLIN, deadline, stopping)) return 0;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!wait_for(fd, POLLOUT, deadline, stopping)) return 0;
    } else {
      return result;
    }
  }
}

// Sends everything or reports failure. It relies on a blocking socket, as connect_inner() makes:
// on a non-blocking one a full send buffer would count as an error. If send() takes 10000 of 16384
// bytes, the next round sends the remaining 6384.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= std::size_t(put);
  }
  return true;
}

class PosixTlsFront final : public TlsFront {
 public:
  PosixTlsFront(UniqueFd listener, SslContext context, std::uint16_t inner_port,
                std::uint64_t max_frame)
      : listener_(std::move(listener)),
        context_(std::move(context)),
        inner_port_(inner_port),
        max_frame_(max_frame) {
    // Started in the body, not the initializer list, because accept_loop() uses `mutex_` and
    // `carriers_`, which are declared after `acceptor_` and would not exist yet.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~PosixTlsFront() override {
    stopping_.store(true);
    // The acceptor goes first, since it alone adds carriers; after this join the list can no
    // longer grow.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Carrier> carriers;
    {
      // The list is taken out under the lock but joined without it: a carrier needs `mutex_` to
      // erase its entry in `peers_`, so joining while holding it would deadlock.
      std::lock_guard lock(mutex_);
      carriers.swap(carriers_);
    }
    for (Carrier& carrier : carriers) carrier.thread.join();
  }

  std::optional<std::string> peer_of(std::uint16_t local_port) const override {
    std::lock_guard lock(mutex_);
    const auto found = peers_.find(local_port);
    if (found == peers_.end()) return std::nullopt;
    return found->second;
  }

 private:
  struct Carrier {
    std::thread thread;
    // Set by the thread as its last step, through its own share of the flag, so the thread has no
    // need to touch the list.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  // Joins the carriers whose connection has ended, so a long run whose
  // page reconnects now and then does not keep their threads.
  void reap_locked() {
    for (auto it = carriers_.begin(); it != carriers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = carriers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_loop() {
    while (!stopping_.load()) {
      pollfd one{listener_.get(), POLLIN, 0};
      if (::poll(&one, 1, kPollMs) <= 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) continue;
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      std::lock_guard lock(mutex_);
      // Reaping comes before the count so that ended connections free their places: with 16
      // carriers of which 2 are done, 14 remain and the new one is taken.
      reap_locked();
      if (carriers_.size() >= kMaxConnections) continue;  // closed as `client` goes
      Carrier& carrier = carriers_.emplace_back();
      carrier.thread = std::thread([this, fd = std::move(client), from = std::string(address),
                                    done = carrier.done]() mutable {
        // The socket is moved into carry() and so is closed by the time `done` is set.
        carry(std::move(fd), from);
        done->store(true);
      });
    }
  }

  // Connects to the inner server and stores the port the kernel chose for our end, which the inner
  // server sees as the peer's port and hands to peer_of(). Empty on failure, with `local_port`
  // untouched.
  UniqueFd connect_inner(std::uint16_t* local_port) const {
    UniqueFd inner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!inner) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(inner_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(inner.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return {};
    }
    const int one = 1;
    ::setsockopt(inner.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(inner.get(), reinterpret_cast<sockaddr*>(&local), &length);
    *local_port = ntohs(local.sin_port);
    return inner;
  }

  void carry(UniqueFd client, const std::string& from) {
    // OpenSSL writes with write(), which raises SIGPIPE when the peer has
    // gone; blocked in this thread, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Declared after `client`, hence freed before the socket closes. SSL_set_fd does not take over
    // the descriptor, which stays with `client`.
    const Ssl ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) return;
    // The handshake is finished before the inner connection is opened, so a client that fails it
    // never reaches the inner server or takes a place in `peers_`.
    if (finish(ssl.get(), client.get(), stopping_, [&] { return SSL_accept(ssl.get()); }) <= 0) {
      return;
    }
    std::uint16_t local_port = 0;
    const UniqueFd inner = connect_inner(&local_port);
    if (!inner) return;
    {
      // Entered before pump() carries the first byte, so the inner server can already name the
      // peer when it reads a request.
      std::lock_guard lock(mutex_);
      peers_[local_port] = from;
    }
    pump(ssl.get(), client.get(), inner.get());
    {
      // Erased while `inner` is still open: the kernel cannot yet have given this port to another
      // carrier, whose entry would otherwise be the one removed.
      std::lock_guard lock(mutex_);
      peers_.erase(local_port);
    }
    SSL_shutdown(ssl.get());
  }

  // Carries bytes both ways in one thread until either side ends, an error occurs, the guard
  // refuses or the front stops. One buffer serves both directions because each chunk is fully
  // written before the next read.
  void pump(SSL* ssl, int tls_fd, int inner_fd) {
    std::vector<char> buffer(16 * 1024);
    // The guard lives as long as the connection and sees only the client's bytes; the inner
    // server's answers pass unchecked.
    RequestGuard guard(max_frame_);
    while (!stopping_.load()) {
      pollfd both[2] = {{tls_fd, POLLIN, 0}, {inner_fd, POLLIN, 0}};
      // Bytes that OpenSSL has already decrypted no longer show up in poll(), so with some pending
      // the loop must not sleep.
      const int wait = SSL_pending(ssl) > 0 ? 0 : kPollMs;
      if (::poll(both, 2, wait) < 0 && errno != EINTR) return;
      if (SSL_pending(ssl) > 0 || (both[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int got = SSL_read(ssl, buffer.data(), int(buffer.size()));
        if (got > 0) {
          // Checked before forwarding: when the guard refuses a chunk, no byte of that chunk
          // reaches the inner server.
          if (!guard.feed(std::span<const char>(buffer.data(), std::size_t(got)))) return;
          if (!write_all(inner_fd, buffer.data(), std::size_t(got))) return;
        } else {
          const int error = SSL_get_error(ssl, got);
          ERR_clear_error();
          // Wanting more is normal here, for instance when only part of a TLS record has arrived;
          // the loop goes back to poll(). Anything else, the peer's orderly close included, ends
          // the connection.
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
        }
      }
      if (both[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(inner_fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        std::size_t sent = 0;
        while (sent < std::size_t(got)) {
          const int put = finish(ssl, tls_fd, stopping_, [&] {
            return SSL_write(ssl, buffer.data() + sent, int(std::size_t(got) - sent));
          });
          if (put <= 0) return;
          sent += std::size_t(put);
        }
      }
    }
  }

  UniqueFd listener_;
  SslContext context_;
  const std::uint16_t inner_port_;
  const std::uint64_t max_frame_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards `carriers_` and `peers_`; mutable so that the const peer_of() can lock it.
  mutable std::mutex mutex_;
  std::list<Carrier> carriers_;
  std::map<std::uint16_t, std::string> peers_;
};

}  // namespace

void knock(std::uint16_t port) {
  const UniqueFd knocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!knocker) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(knocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
}

Result<std::unique_ptr<TlsFront>> TlsFront::start(std::uint16_t port, std::uint16_t inner_port,
                                                  const TlsIdentityPem& identity,
                                                  std::uint64_t max_frame) {
  // The identity is tried before any socket exists, so an unusable certificate fails without ever
  // occupying the port.
  SslContext context = make_context(identity);
  if (!context) return make_error("the TLS certificate or its key cannot be used");
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return make_error(last_os_error_text());
  const int one = 1;
  // A run that starts again right after one whose connections linger.
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound and listening before the acceptor thread starts, so a port already in use is reported to
  // the caller.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return make_error("cannot listen on TCP port " + std::to_string(port) + ": " +
                      last_os_error_text());
  }
  return std::unique_ptr<TlsFront>(std::make_unique<PosixTlsFront>(
      std::move(listener), std::move(context), inner_port, max_frame));
}

}  // namespace quorvel::net
