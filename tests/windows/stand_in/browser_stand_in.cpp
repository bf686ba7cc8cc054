// Stands in for the browser that quorvel.exe starts, where no Windows
// browser can run (under Wine): it writes down how it was started, starts
// a helper process of its own as a browser does, and stays until told to
// go, as a browser's window stays until the user closes it.
//
//   QUORVEL_STAND_IN_LOG=<file> browser-stand-in.exe ARGS...
//
// Appends "launch <command line>" to the file, then "child <pid>" for its
// helper (the same program with --child, which waits for ever), and ends
// once "<file>.close" exists.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

void append(const std::wstring& log, const std::string& line) {
  if (FILE* file = _wfopen(log.c_str(), L"ab")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--child") {
    Sleep(INFINITE);
    return 0;
  }
  wchar_t log_buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"QUORVEL_STAND_IN_LOG", log_buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  const std::wstring log(log_buffer, length);
  append(log, "launch " + utf8(GetCommandLineW()));

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --child";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &info)) {
    append(log, "child " + std::to_string(info.dwProcessId));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  const std::wstring close = log + L".close";
  while (GetFileAttributesW(close.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(100);
  return 0;
}
