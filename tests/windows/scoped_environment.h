// Environment variables set for a test's scope, the old values put back
// (or removed again) when it ends. Windows tests only: wide names and
// values, as the programs under test read them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->first, it->second ? it->second->c_str() : nullptr);
    }
  }

  void set(const wchar_t* name, const std::wstring& value) {
    wchar_t old[32768];
    const DWORD length = GetEnvironmentVariableW(name, old, 32768);
    saved_.emplace_back(
        name, length > 0 ? std::optional<std::wstring>(std::wstring(old, length)) : std::nullopt);
    SetEnvironmentVariableW(name, value.c_str());
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

}  // namespace quorvel::testing
