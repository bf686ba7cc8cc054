#include <windows.h>

#include "platform/os/thread_name.h"
#include "platform/os/wide_text.h"

namespace quorvel {

void name_this_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so the
  // program still starts on systems without it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace quorvel
