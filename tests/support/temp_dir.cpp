/*
 * Gives a test its own directory and environment settings and takes both back on destruction.
 * Problems in setting up are reported as test failures rather than thrown, so a test goes on after
 * one unless it checks.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quorvel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvel-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer. On failure path_
  // stays empty, which tells the destructor to remove nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Keeps remove_all from throwing a filesystem error out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& relative, const std::string& content, fs::perms mode) {
  // An absolute `relative` would replace path_ altogether and land outside the directory.
  const fs::path full = path_ / relative;
  std::error_code ec;
  fs::create_directories(full.parent_path(), ec);
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << full;
  }
  // Set after the stream has closed, so a mode without write permission does not get in the way.
  // This call also resets `ec`; a directory that could not be made shows up as the failed write
  // above.
  fs::permissions(full, mode, ec);
  if (ec) ADD_FAILURE() << "cannot set the mode of " << full << ": " << ec.message();
  return full;
}

fs::path TempDir::write_program(const fs::path& relative, const std::string& content) {
  return write(relative, content, fs::perms::owner_all);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The flag tells an empty old value from an absent one. A null `value` removes the variable for
  // the scope.
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quorvel::testing
