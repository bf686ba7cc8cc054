// One change of the virtual cable at a time for the whole user: the window's
// "Install virtual microphone" and `quorvel --install-cable` (or a second
// window) may run at the same moment, and each lists the server's modules
// and reads the configuration before it changes them. Whoever changes the
// cable holds this lock from the first look to the last write.
//
// The lock is an advisory flock(2), released when the holder goes away,
// also when its process ends: a crash never leaves it held. It lives in
// $XDG_RUNTIME_DIR (the file "quorvel-cable.lock"), else on the home folder
// itself, so that it never adds a file to the user's configuration.
// take() blocks the calling thread until the lock is free.
#pragma once

#include "common/result.h"
#include "platform/os/unique_fd.h"

namespace quorvel::cable {

class CableLock {
 public:
  // Fails with the system's text when the lock cannot be taken at all.
  static Result<CableLock> take();

 private:
  explicit CableLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quorvel::cable
