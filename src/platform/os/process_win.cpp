// Child processes on Windows: CreateProcessW with a quoted command line
// (there is no argument vector), both output streams on overlapped named
// pipes so that one thread can wait on them, the process and the abandon
// check at once, and the child in a job object so that abandoning it ends
// whatever it started as well.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/os_error.h"
#include "platform/os/command_line_win.h"
#include "platform/os/process.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

constexpr DWORD kAbandonPollMs = 50;
constexpr DWORD kReadChunk = 4096;

std::string last_error() {
  return os_error_text(static_cast<int>(GetLastError()));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One output stream of the child: our overlapped end, the child's end, and
// the read in flight.
class Capture {
 public:
  static Result<std::unique_ptr<Capture>> open() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\quorvel-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial.fetch_add(1));
    auto capture = std::make_unique<Capture>();
    capture->ours_ = Handle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kReadChunk, kReadChunk, 0,
        nullptr));
    if (!capture->ours_) return make_error(last_error());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    capture->childs_ = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!capture->childs_) return make_error(last_error());
    capture->event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!capture->event_) return make_error(last_error());
    return capture;
  }

  HANDLE child_end() const { return childs_.get(); }
  void close_child_end() { childs_.reset(); }
  HANDLE event() const { return event_.get(); }
  bool done() const { return done_; }
  std::string take() { return std::move(text_); }

  // Starts the next read unless one is in flight or the pipe has ended.
  void start_read() {
    while (!done_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      DWORD got = 0;
      if (ReadFile(ours_.get(), chunk_, kReadChunk, &got, &overlapped_)) {
        keep(got);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        done_ = true;  // ERROR_BROKEN_PIPE: every writer has gone
      }
    }
  }

  // Collects a read that has finished (its event is set).
  void finish_read() {
    if (!pending_) return;
    DWORD got = 0;
    const bool ok = GetOverlappedResult(ours_.get(), &overlapped_, &got, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    ResetEvent(event_.get());
    if (ok) {
      keep(got);
    } else {
      done_ = true;
    }
    start_read();
  }

  // Stops waiting for a writer that outlives the child (a grandchild that
  // inherited the pipe). Waits for the cancelled read to settle, since the
  // buffers it writes into belong to this object.
  void abandon_read() {
    if (pending_) {
      CancelIoEx(ours_.get(), &overlapped_);
      DWORD got = 0;
      if (GetOverlappedResult(ours_.get(), &overlapped_, &got, TRUE)) keep(got);
      pending_ = false;
    }
    done_ = true;
  }

  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { abandon_read(); }

 private:
  void keep(DWORD got) {
    const std::size_t room =
        kMaxProcessOutputBytes - std::min(kMaxProcessOutputBytes, text_.size());
    text_.append(chunk_, std::min<std::size_t>(got, room));
  }

  Handle ours_;
  Handle childs_;
  Handle event_;
  OVERLAPPED overlapped_{};
  char chunk_[kReadChunk];
  bool pending_ = false;
  bool done_ = false;
  std::string text_;
};

// The attribute list that hands a child exactly the handles named, and no
// other inheritable handle of ours: not our own standard streams (a reader
// of our output would wait for adb's long-lived server to end), not a
// socket, not another run's pipes.
class InheritedHandles {
 public:
  static Result<std::unique_ptr<InheritedHandles>> of(std::vector<HANDLE> handles) {
    auto inherited = std::unique_ptr<InheritedHandles>(new InheritedHandles(std::move(handles)));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    inherited->storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(inherited->storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return make_error(last_error());
    inherited->list_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited->handles_.data(),
                                   inherited->handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return make_error(last_error());
    }
    return inherited;
  }

  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}

  std::vector<HANDLE> handles_;  // read by CreateProcessW: lives as long as the list
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                            const std::function<bool()>& abandon) override {
    Result<std::wstring> path = find_windows_program(program);
    if (!path) return path.take_error();
    auto out = Capture::open();
    if (!out) return out.take_error();
    auto err = Capture::open();
    if (!err) return err.take_error();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
    if (!nul) return make_error(last_error());

    // Without KILL_ON_JOB_CLOSE: a normal end leaves what the child started
    // (adb's server) running; only an abandoned run ends the whole tree.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return make_error(last_error());

    // Only the child's three ends are inherited, so runs on other threads
    // need no lock around their starts.
    auto inherited = InheritedHandles::of({nul.get(), (*out)->child_end(), (*err)->child_end()});
    if (!inherited) return inherited.take_error();

    std::wstring line = windows_command_line(*path, args);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = (*out)->child_end();
    startup.StartupInfo.hStdError = (*err)->child_end();
    startup.lpAttributeList = (*inherited)->list();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
      return make_error(last_error());
    }
    (*out)->close_child_end();
    (*err)->close_child_end();
    nul.reset();
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // In the job before it runs, so nothing it starts escapes the job.
    const bool in_job = AssignProcessToJobObject(job.get(), process.get()) != 0;
    ResumeThread(thread.get());

    Capture* captures[2] = {out->get(), err->get()};
    for (Capture* c : captures) c->start_read();
    for (;;) {
      if (abandon && abandon()) {
        if (in_job) TerminateJobObject(job.get(), 1);
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return make_error(std::string(kAbandonedText));
      }
      HANDLE waiting[3];
      DWORD count = 0;
      waiting[count++] = process.get();
      for (Capture* c : captures) {
        if (!c->done()) waiting[count++] = c->event();
      }
      const DWORD which = WaitForMultipleObjects(count, waiting, FALSE, kAbandonPollMs);
      if (which == WAIT_FAILED) return make_error(last_error());
      for (Capture* c : captures) c->finish_read();
      if (which == WAIT_OBJECT_0) break;
    }

    // The child has ended: take what is already in the pipes, then stop
    // waiting for writers that outlive it.
    for (int round = 0; round < 256; ++round) {
      bool any = false;
      for (Capture* c : captures) {
        if (!c->done() && WaitForSingleObject(c->event(), 0) == WAIT_OBJECT_0) {
          c->finish_read();
          any = true;
        }
      }
      if (!any) break;
    }
    for (Capture* c : captures) c->abandon_read();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return make_error(last_error());
    return ProcessOutput{static_cast<int>(code), (*out)->take(), (*err)->take()};
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() {
  return std::make_unique<WindowsProcessRunner>();
}

}  // namespace quorvel
