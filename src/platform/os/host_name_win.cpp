#include <windows.h>

#include <vector>

#include "common/os_error.h"
#include "platform/os/host_name.h"
#include "platform/os/wide_text.h"

namespace quorvel {

Result<std::string> computer_host_name() {
  // The DNS host name (without the domain), as the network knows it, in
  // UTF-16, so nothing is lost to the ANSI code page.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (GetLastError() != ERROR_MORE_DATA || size == 0) {
    return make_error(last_os_error_text());
  }
  std::vector<wchar_t> buffer(size);
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size)) {
    return make_error(last_os_error_text());
  }
  return from_wide(std::wstring_view(buffer.data(), size));
}

}  // namespace quorvel
