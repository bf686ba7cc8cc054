// ShellExecuteExW is the one call that raises the elevation prompt, and it
// blocks until the prompt is answered; so it runs on the waiting thread,
// never on the window's. The handle it gives back (SEE_MASK_NOCLOSEPROCESS)
// may wait and read the exit code, which is all that is asked of it.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "platform/os/command_line_win.h"
#include "platform/os/elevated_process.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The shell may use COM for the verb; the thread's apartment is its own.
class ComApartment {
 public:
  ComApartment()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComApartment() {
    if (initialized_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_;
};

Result<int> run_and_wait(const std::wstring& path, const std::wstring& parameters) {
  const ComApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = path.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return make_error(last_os_error_text());
  if (info.hProcess == nullptr)
    return make_error("the elevated program gave no process to wait for");
  const UniqueHandle process(info.hProcess);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return make_error(last_os_error_text());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return make_error(last_os_error_text());
  return static_cast<int>(code);
}

}  // namespace

Status start_elevated(const std::string& program, const std::vector<std::string>& args,
                      ElevatedEnded ended) {
  Result<std::wstring> path = find_windows_program(program);
  if (!path) return path.take_error();
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += quote_windows_argument(to_wide(arg));
  }
  try {
    std::thread([path = *path, parameters = std::move(parameters),
                 ended = std::move(ended)]() noexcept {
      try {
        ended(run_and_wait(path, parameters));
      } catch (...) {
        ended(make_error("the elevated run could not be followed"));
      }
    }).detach();
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  return {};
}

}  // namespace quorvel
