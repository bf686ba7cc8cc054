/*
 * Finds the cable's configuration files from the environment or the password database, and reads
 * and changes them with blocking system calls. The path lookups create nothing. replace_file()
 * resolves links through final_file() before it writes, whereas remove_file() acts on the very
 * name it is given. make_folders() returns just the folders its own mkdir calls created, and
 * remove_empty_folders() takes such a list to undo them. No state is kept between calls, so
 * callers carry paths and folder lists from one step to the next.
 */
#include "platform/cable/cable_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"

namespace quorvel::cable {
namespace fs = std::filesystem;
namespace {

std::string os_text(const std::error_code& error) {
  return os_error_text(error.value());
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // One write may take only part of the text: if 4096 of 10000 bytes go out, the next call starts
  // at byte 4096 with 5904 left.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The kernel's own bound on the links one path may pass through (ELOOP).
constexpr int kMostLinks = 40;

}  // namespace

Result<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // A relative value is passed over, since it would point somewhere else with each working
  // directory.
  if (home != nullptr && home[0] == '/') return fs::path(home);
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return make_error("cannot find the home folder: HOME is not set");
}

Result<fs::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  auto home = home_folder();
  if (!home) return home.take_error();
  return *home / ".config";
}

Result<fs::path> pulse_default_pa() {
  auto home = home_folder();
  if (!home) return home.take_error();
  const fs::path legacy = *home / ".pulse" / "default.pa";
  std::error_code error;
  if (fs::exists(legacy, error)) return legacy;
  return *home / ".config" / "pulse" / "default.pa";
}

fs::path pipewire_drop_in_path(const fs::path& home) {
  return home / "pipewire" / "pipewire-pulse.conf.d" / "quorvel-cable.conf";
}

Result<fs::path> final_file(const fs::path& path) {
  fs::path current = path;
  // The bound is inclusive: after 40 links a last look is still needed to see that the end is no
  // link. A cycle runs out of turns and gives ELOOP.
  for (int links = 0; links <= kMostLinks; ++links) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(current, error);
    // A missing path is no failure here: its status is not a symlink, so the next test returns it
    // as the place to create the file.
    if (error && error != std::errc::no_such_file_or_directory) return make_error(os_text(error));
    if (!fs::is_symlink(status)) return current;
    fs::path target = fs::read_symlink(current, error);
    if (error) return make_error(os_text(error));
    // A relative link counts from the folder that holds it.
    current = target.is_relative() ? current.parent_path() / target : target;
  }
  return make_error(os_error_text(ELOOP));
}

Result<bool> is_link(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return make_error(os_text(error));
  return fs::is_symlink(status);
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_error(last_os_error_text());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_os_error_text());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Status replace_file(const fs::path& path, const std::string& text) {
  auto target = final_file(path);
  if (!target) return target.take_error();
  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(target->c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  // A name of its own, made afresh: a second writer at the same moment
  // never truncates this one's file, nor renames it half-written.
  std::string temporary = target->string() + ".quorvel-XXXXXX";
  // mkostemp writes the chosen name into `temporary` itself, which the rename and the unlink below
  // rely on.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return make_error(last_os_error_text());
  Status written = write_all(fd.get(), text);
  // mkostemp creates the file with mode 0600, so the old file's bits, or 0644 for a new one, must
  // be set before the rename.
  if (written && ::fchmod(fd.get(), mode) != 0) written = make_error(last_os_error_text());
  // The data goes to disk before the name does, so a crash after the rename should not leave an
  // empty or partial file.
  if (written && ::fsync(fd.get()) != 0) written = make_error(last_os_error_text());
  fd.reset();
  if (written && ::rename(temporary.c_str(), target->c_str()) != 0) {
    written = make_error(last_os_error_text());
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(last_os_error_text());
  return {};
}

Result<std::vector<std::string>> make_folders(const fs::path& home, const fs::path& folder) {
  std::vector<std::string> made;
  fs::path current = home;
  std::error_code error;
  // Whatever this makes, `home` included, is not in the returned list, so undoing leaves it in
  // place.
  fs::create_directories(home, error);
  if (error) return make_error(os_text(error));
  for (const fs::path& part : folder.lexically_relative(home)) {
    current /= part;
    // A folder that already exists is walked through but not listed. With "pipewire" present, only
    // "pipewire/pipewire-pulse.conf.d" is returned.
    if (::mkdir(current.c_str(), 0755) == 0) {
      made.push_back(current.lexically_relative(home).string());
    } else if (errno != EEXIST) {
      // Saved first, because the cleanup's own system calls may overwrite errno.
      const std::string text = last_os_error_text();
      remove_empty_folders(home, made);
      return make_error(text);
    }
  }
  return made;
}

void remove_empty_folders(const fs::path& home, const std::vector<std::string>& relative) {
  std::vector<std::string> deepest_first = relative;
  // A folder's path is longer than its parent's, so sorting by length puts children first: 30
  // characters for "pipewire/pipewire-pulse.conf.d" before 8 for "pipewire".
  std::sort(deepest_first.begin(), deepest_first.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : deepest_first) {
    const fs::path inside = fs::path(folder).lexically_normal();
    // Normalizing turns "a/../../b" into "../b", so looking at the first part is enough to catch a
    // path that climbs out of `home`. The empty test comes first because an empty path has no
    // first part to read.
    if (folder.empty() || inside.is_absolute() || *inside.begin() == "..") continue;
    // rmdir removes only an empty folder; anything else is the user's.
    ::rmdir((home / inside).c_str());
  }
}

}  // namespace quorvel::cable
