#include <windows.h>

#include "common/os_error.h"
#include "platform/os/command_line_win.h"
#include "platform/os/detached_process.h"

namespace quorvel {

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  Result<std::wstring> path = find_windows_program(program);
  if (!path) return path.take_error();
  std::wstring line = windows_command_line(*path, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handles of ours, no console of ours: it lives on after we exit.
  if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &info)) {
    return make_error(last_os_error_text());
  }
  // Closing our handles is all "not waiting" takes; there are no zombies.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace quorvel
