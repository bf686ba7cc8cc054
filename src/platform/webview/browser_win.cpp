// The browser on Windows: found through App Paths (where installers
// register it for ShellExecute) and then its usual install folders, started
// suspended so that it is in a job object before it runs anything.
#include <windows.h>

#include <shlobj.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "platform/os/command_line_win.h"
#include "platform/os/wide_text.h"
#include "platform/webview/browser.h"

namespace quorvel {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct TaskMemFree {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

constexpr std::wstring_view kAppPaths =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

bool exists_as_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

std::wstring expand_environment(const std::wstring& text) {
  const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0) return text;
  std::wstring expanded(size, L'\0');
  const DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), size);
  if (written == 0 || written > size) return text;
  expanded.resize(written - 1);
  return expanded;
}

// Installers write the path with quotes around it more often than not.
std::wstring unquoted(std::wstring_view text) {
  const std::size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring_view::npos) return {};
  text.remove_prefix(first);
  if (text.front() == L'"') {
    text.remove_prefix(1);
    return std::wstring(text.substr(0, text.find(L'"')));
  }
  return std::wstring(text.substr(0, text.find_last_not_of(L" \t") + 1));
}

// The default value of App Paths\<exe> under `root` in the registry view
// `view`, expanded and unquoted; empty when there is none.
std::wstring app_path(HKEY root, REGSAM view, std::wstring_view exe) {
  const std::wstring subkey = std::wstring(kAppPaths) + std::wstring(exe);
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return {};
  }
  const UniqueKey key(opened);
  // Read as stored and expanded below, so that both types take one path.
  constexpr DWORD kTypes = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegGetValueW(key.get(), nullptr, nullptr, kTypes, &type, nullptr, &bytes) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(key.get(), nullptr, nullptr, kTypes, &type, value.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (type == REG_EXPAND_SZ) value = expand_environment(value);
  return unquoted(value);
}

std::vector<std::wstring> registered_paths(std::wstring_view exe) {
  // A 32-bit installer's HKLM entry lands in the 32-bit view; HKCU's
  // SOFTWARE is one view for both.
  return {app_path(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, exe),
          app_path(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, exe), app_path(HKEY_CURRENT_USER, 0, exe)};
}

// Where each browser's installer puts it: for every machine (the 64-bit or
// the 32-bit Program Files) or for this user alone.
struct InstallFolder {
  const wchar_t* root;  // an environment variable
  const wchar_t* path;
};
constexpr InstallFolder kInstallFolders[] = {
    {L"ProgramFiles(x86)", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
    {L"ProgramFiles", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
    {L"LOCALAPPDATA", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
    {L"ProgramFiles(x86)", L"\\Google\\Chrome\\Application\\chrome.exe"},
    {L"ProgramFiles", L"\\Google\\Chrome\\Application\\chrome.exe"},
    {L"LOCALAPPDATA", L"\\Google\\Chrome\\Application\\chrome.exe"},
    {L"LOCALAPPDATA", L"\\Chromium\\Application\\chrome.exe"},
};

std::vector<std::wstring> install_folder_paths() {
  std::vector<std::wstring> paths;
  for (const InstallFolder& folder : kInstallFolders) {
    const std::wstring root = environment_variable(folder.root);
    if (!root.empty()) paths.push_back(root + folder.path);
  }
  return paths;
}

// `program` as find_windows_program resolves it; empty when it cannot.
std::wstring located(const std::string& program) {
  Result<std::wstring> path = find_windows_program(program);
  return path ? std::move(*path) : std::wstring();
}

class WindowsBrowserProcess final : public BrowserProcess {
 public:
  WindowsBrowserProcess(UniqueHandle job, UniqueHandle process)
      : job_(std::move(job)), process_(std::move(process)) {}

  bool running() override { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  bool bring_forward() override {
    const std::vector<DWORD> ids = process_ids();
    WindowSearch search{&ids, nullptr};
    EnumWindows(&WindowsBrowserProcess::visit, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return false;
    // Without waiting for the window's thread: a browser that hangs must
    // not hang us.
    if (IsIconic(search.found)) ShowWindowAsync(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
    return true;
  }

 private:
  struct WindowSearch {
    const std::vector<DWORD>* ids;
    HWND found;
  };

  // EnumWindows goes from the top of the Z order down, so the first match is
  // the window the user saw last.
  static BOOL CALLBACK visit(HWND window, LPARAM context) noexcept {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    for (const DWORD id : *search->ids) {
      if (id == owner) {
        search->found = window;
        return FALSE;
      }
    }
    return TRUE;
  }

  // Every process in the job: a browser draws its windows from a child
  // process as often as not.
  std::vector<DWORD> process_ids() const {
    std::size_t room = 64;
    for (;;) {
      const std::size_t bytes =
          offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) + room * sizeof(ULONG_PTR);
      std::vector<ULONG_PTR> storage(bytes / sizeof(ULONG_PTR) + 1);
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
      const bool ok = QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(bytes), nullptr) != 0;
      if (ok || GetLastError() == ERROR_MORE_DATA) {
        if (list->NumberOfAssignedProcesses > list->NumberOfProcessIdsInList && room < 65536) {
          room = list->NumberOfAssignedProcesses + 16;
          continue;
        }
        std::vector<DWORD> ids;
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
          ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
        }
        return ids;
      }
      return {};
    }
  }

  // Closing it ends every process in it (KILL_ON_JOB_CLOSE).
  UniqueHandle job_;
  UniqueHandle process_;
};

}  // namespace

Result<BrowserCommand> find_browser(const std::optional<std::string>& chosen) {
  if (chosen) {
    const std::wstring path = located(*chosen);
    if (!path.empty() && exists_as_file(path)) return BrowserCommand{from_wide(path), true};
  }
  std::vector<std::wstring> candidates;
  for (const std::wstring_view exe : {L"msedge.exe", L"chrome.exe"}) {
    for (std::wstring& path : registered_paths(exe)) candidates.push_back(std::move(path));
  }
  for (std::wstring& path : install_folder_paths()) candidates.push_back(std::move(path));
  for (const std::wstring& path : candidates) {
    if (!path.empty() && exists_as_file(path)) return BrowserCommand{from_wide(path), true};
  }
  const std::string also = chosen ? *chosen + ", then " : std::string();
  return make_error("no browser to show the window in (looked for " + also +
                    "Microsoft Edge, Google Chrome and Chromium in App Paths and their install "
                    "folders); pass --browser PATH, or run `quorvel --headless`");
}

Result<std::string> browser_profile_dir(std::string_view app_id) {
  std::wstring base;
  wchar_t* known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known))) {
    base = known;
  }
  const std::unique_ptr<wchar_t, TaskMemFree> free_known(known);
  if (base.empty()) base = environment_variable(L"LOCALAPPDATA");
  if (base.empty()) return make_error("cannot find the local application data folder");
  std::wstring path = base;
  for (const std::wstring& part : {to_wide(app_id), std::wstring(L"browser")}) {
    path += L"\\" + part;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return make_error("cannot create the browser's profile folder " + from_wide(path) + ": " +
                        last_os_error_text());
    }
  }
  return from_wide(path);
}

Result<std::unique_ptr<BrowserProcess>> launch_browser(const BrowserCommand& browser,
                                                       const std::vector<std::string>& args) {
  Result<std::wstring> path = find_windows_program(browser.program);
  if (!path) return path.take_error();

  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return make_error(last_os_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return make_error(last_os_error_text());
  }

  std::wstring line = windows_command_line(*path, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle of ours goes with it, so it cannot hold our sockets or pipes
  // open; a console program given as --browser stays off our console.
  if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &startup, &info)) {
    return make_error(last_os_error_text());
  }
  UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  // In the job before its first instruction, so nothing it starts escapes.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const std::string why = last_os_error_text();
    TerminateProcess(process.get(), 1);
    return make_error(why);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return make_error(last_os_error_text());
  return std::unique_ptr<BrowserProcess>(
      std::make_unique<WindowsBrowserProcess>(std::move(job), std::move(process)));
}

}  // namespace quorvel
