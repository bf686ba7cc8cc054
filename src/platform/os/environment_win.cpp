#include <windows.h>

#include "platform/os/environment.h"
#include "platform/os/wide_text.h"

namespace quorvel {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = to_wide(name);
  // The value can change between the two calls; the second call then asks
  // for more room again.
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return from_wide(value);
    }
    value.resize(length);  // the room needed, its terminating NUL included
  }
}

}  // namespace quorvel
