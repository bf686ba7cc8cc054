#include "platform/cable/cable_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/os_error.h"
#include "platform/cable/cable_files.h"

namespace quorvel::cable {

Result<CableLock> CableLock::take() {
  std::string path;
  int flags = O_CLOEXEC;
  // The runtime folder is the user's own and local to the machine, where a
  // lock file belongs; a home folder on NFS may refuse a lock on a folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    path = std::string(runtime) + "/quorvel-cable.lock";
    flags |= O_RDWR | O_CREAT | O_NOFOLLOW;
  } else {
    auto home = home_folder();
    if (!home) return home.take_error();
    path = home->string();
    flags |= O_RDONLY | O_DIRECTORY;
  }
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return make_error("cannot open the lock " + path + ": " + last_os_error_text());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return make_error("cannot lock " + path + ": " + last_os_error_text());
  }
  return CableLock(std::move(fd));
}

}  // namespace quorvel::cable
