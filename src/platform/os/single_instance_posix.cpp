// The claim is a listening abstract Unix socket named after the user: the
// kernel frees the name with the process, however it ends, and only this
// user's programs in the same network namespace find it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/os_error.h"
#include "platform/os/single_instance.h"
#include "platform/os/unique_fd.h"

namespace quorvel {
namespace {

struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketName socket_name(std::string_view name) {
  SocketName out;
  out.address.sun_family = AF_UNIX;
  const std::string text = std::string(name) + ".window." + std::to_string(::getuid());
  const std::size_t size = std::min(text.size(), sizeof out.address.sun_path - 1);
  // A leading zero byte puts the name in the abstract namespace.
  std::memcpy(out.address.sun_path + 1, text.data(), size);
  // An abstract name has no terminator: the length alone marks its end, and zero padding counted
  // in would make a different name. For "app" and user 1000 the text "app.window.1000" is 15
  // bytes, so the length is 2 + 1 + 15 = 18.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return out;
}

class SocketClaim final : public InstanceClaim {
 public:
  SocketClaim(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
              std::function<void()> on_activate)
      : listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        thread_([this, on_activate = std::move(on_activate)] { serve(on_activate); }) {}

  SocketClaim(const SocketClaim&) = delete;
  SocketClaim& operator=(const SocketClaim&) = delete;

  // The byte wakes serve() out of its endless poll, and the join lets a running on_activate finish
  // before the descriptors close. Destroying the claim from within on_activate would make the
  // thread join itself.
  ~SocketClaim() override {
    const char stop = 0;
    (void)!::write(wake_write_.get(), &stop, 1);
    thread_.join();
  }

 private:
  void serve(const std::function<void()>& on_activate) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over a waiting connection.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // Nothing is read from the peer. It closes at the end of this pass, and the next poll finds
      // any further launch still queued.
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer && on_activate) on_activate();
    }
  }

  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  // Declared last, so the thread starts only once the descriptors that serve() reads are in place.
  std::thread thread_;
};

}  // namespace

Result<InstanceOutcome> claim_single_instance(std::string_view name,
                                              std::function<void()> on_activate) {
  const SocketName address = socket_name(name);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return make_error(last_os_error_text());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.address);
  // bind is the test and the claim in one step: the kernel gives the name to a single socket, so
  // two launches cannot both succeed.
  if (::bind(listener.get(), raw, address.length) == 0) {
    if (::listen(listener.get(), 4) != 0) return make_error(last_os_error_text());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return make_error(last_os_error_text());
    InstanceOutcome outcome;
    outcome.claim = std::make_unique<SocketClaim>(std::move(listener), UniqueFd(wake[0]),
                                                  UniqueFd(wake[1]), std::move(on_activate));
    return outcome;
  }
  if (errno != EADDRINUSE) return make_error(last_os_error_text());
  // The first one is there: the connection itself is the request.
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connection succeeds once it is queued on the listener, without waiting for the first
  // launch to accept it.
  if (!peer || ::connect(peer.get(), raw, address.length) != 0) {
    return make_error(last_os_error_text());
  }
  return InstanceOutcome{};
}

}  // namespace quorvel
