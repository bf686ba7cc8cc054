#include <windows.h>

#include <shellapi.h>

#include "common/os_error.h"
#include "platform/os/wide_text.h"
#include "platform/webview/link_opener.h"

namespace quorvel {

Status open_with_system(const std::string& uri) {
  const std::wstring wide = to_wide(uri);
  // ShellExecuteW's result is an error number only at 32 and below.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return make_error("cannot open " + uri + ": " + last_os_error_text());
  return {};
}

}  // namespace quorvel
