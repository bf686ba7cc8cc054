// Stands in for adb.exe in the process tests under Wine, where no Android
// debug bridge exists. Every call prints one line and exits 0:
//   adb version            what a probe asks
//   adb reverse ...        as the real client does when no server runs yet,
//                          it first starts "adb server", which outlives it
//                          and keeps whatever handles it was given; it
//                          starts only when %QUORVEL_ADB_SERVER_EVENT% names
//                          an event, which ends the server when set (or after
//                          60 s)
//   adb server             that server
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring variable(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  return length > 0 && length < 32768 ? std::wstring(value.data(), length) : std::wstring();
}

std::wstring own_path() {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), 32768);
  return std::wstring(path.data(), length);
}

// The real client starts its server with inheritance on, so the server
// holds everything the client was handed.
void start_server() {
  const std::wstring path = own_path();
  std::wstring line = L"\"" + path + L"\" server";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

int serve() {
  const std::wstring name = variable(L"QUORVEL_ADB_SERVER_EVENT");
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (done == nullptr) return 1;
  WaitForSingleObject(done, 60000);
  CloseHandle(done);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"server") return serve();
  if (command == L"reverse") {
    if (!variable(L"QUORVEL_ADB_SERVER_EVENT").empty()) start_server();
  }
  std::printf("adb stand-in: %ls\n", command.c_str());
  return 0;
}
