// Stands in for the elevated powershell.exe in the cable installer's tests
// under Wine, which has no PowerShell. It reads its arguments as PowerShell
// does and records what it was given:
//   - when %QUORVEL_GO% names a file, it first waits for that file: the
//     elevation prompt on the screen, while the test plays another program
//     of the user;
//   - its command line (UTF-16LE) goes to %QUORVEL_RECORD%;
//   - the script it would run goes to %QUORVEL_SCRIPT%: the text of
//     -EncodedCommand, decoded, or the contents of the -File as they are
//     when it starts;
// then it appends %QUORVEL_LOG_LINE% to %QUORVEL_LOG% as the script would
// and exits with %QUORVEL_EXIT%.
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

std::wstring variable(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  return length > 0 && length < 32768 ? std::wstring(value.data(), length) : std::wstring();
}

void write(const std::wstring& path, const wchar_t* mode, const std::string& bytes) {
  if (path.empty()) return;
  if (FILE* out = _wfopen(path.c_str(), mode)) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
}

std::string read(const std::wstring& path) {
  std::string bytes;
  if (FILE* in = _wfopen(path.c_str(), L"rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  return bytes;
}

// -EncodedCommand carries UTF-16LE in base64; the scripts here are ASCII.
std::string decoded_command(const std::wstring& base64) {
  DWORD size = 0;
  if (!CryptStringToBinaryW(base64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr)) {
    return "(not base64)";
  }
  std::vector<BYTE> bytes(size);
  if (!CryptStringToBinaryW(base64.c_str(), 0, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr,
                            nullptr)) {
    return "(not base64)";
  }
  std::string text;
  for (DWORD i = 0; i + 1 < size; i += 2) text += static_cast<char>(bytes[i]);
  return text;
}

// PowerShell's parameter names are matched without regard to case.
bool is(const wchar_t* arg, const wchar_t* name) {
  return _wcsicmp(arg, name) == 0;
}

std::string script_to_run(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (is(argv[i], L"-EncodedCommand")) return decoded_command(argv[i + 1]);
    if (is(argv[i], L"-File")) return read(argv[i + 1]);
    if (is(argv[i], L"-Command")) {
      std::string text;
      for (const wchar_t* c = argv[i + 1]; *c != L'\0'; ++c) text += static_cast<char>(*c);
      return text;
    }
  }
  return "(no script)";
}

struct LocalFreer {
  void operator()(wchar_t** argv) const { LocalFree(argv); }
};

}  // namespace

int wmain() {
  if (const std::wstring go = variable(L"QUORVEL_GO"); !go.empty()) {
    // Bounded, so that a test that never answers still ends.
    for (int i = 0; i < 6000 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(10);
    }
  }
  const std::wstring line = GetCommandLineW();
  write(variable(L"QUORVEL_RECORD"), L"wb",
        std::string(reinterpret_cast<const char*>(line.data()), line.size() * sizeof(wchar_t)));
  int argc = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> argv(CommandLineToArgvW(line.c_str(), &argc));
  write(variable(L"QUORVEL_SCRIPT"), L"wb", argv ? script_to_run(argc, argv.get()) : "(no args)");
  const std::wstring log_line = variable(L"QUORVEL_LOG_LINE");
  if (!log_line.empty()) {
    write(variable(L"QUORVEL_LOG"), L"ab",
          std::string(log_line.begin(), log_line.end()) + "\r\n");  // ASCII, as the script's log
  }
  return _wtoi(variable(L"QUORVEL_EXIT").c_str());
}
