// A private directory for one test, removed with everything in it when the
// test is done.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR (or /tmp); the test fails if it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` (making parent folders) with the given
  // permission bits; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content,
                              std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);

  // The same, executable by its owner (for stand-in programs).
  std::filesystem::path write_program(const std::filesystem::path& relative,
                                      const std::string& content);

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of
// the object. Environment changes race with any other thread reading the
// environment: make these only while the test has no other threads running.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace quorvel::testing
