// Headless mode's run on Windows: a request to end (Ctrl+C, Ctrl+Break, the
// console's close, log-off, shut-down: termination_watch_win.h), the end of
// the run and the close of standard output all set events that the main
// thread waits for. The console's close and the end of the session are held
// until the run has stopped and its last lines are out.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>

#include "common/event_sink.h"
#include "common/os_error.h"
#include "host/commands.h"
#include "host/event_line_writer.h"
#include "host/headless.h"
#include "platform/os/termination_watch.h"
#include "platform/os/termination_watch_win.h"

namespace quorvel {
namespace {

// How long the last lines (the final level, an error) may take to reach a
// reader at the end.
constexpr std::chrono::milliseconds kOutputGrace{2000};

void print_error(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct EventHandle {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  ~EventHandle() {
    if (h != nullptr) CloseHandle(h);
  }
};

}  // namespace

int run_headless(const ReceiverConfig& config, std::span<const EmbeddedFile> phone_page) {
  std::setlocale(LC_ALL, "");
  // Shared with the callbacks below, which may outlive this frame on the
  // writer's or the worker's thread.
  const auto ended = std::make_shared<EventHandle>();
  const auto closed = std::make_shared<EventHandle>();
  if (ended->h == nullptr || closed->h == nullptr || !watch_termination_requests()) {
    print_error("cannot wait for signals: " + last_os_error_text());
    return 2;
  }

  const auto writer = std::make_shared<EventLineWriter>(1, [closed] { SetEvent(closed->h); });
  auto run_ok = std::make_shared<std::atomic<bool>>(true);
  auto on_ended = [run_ok, ended](bool ok) {
    run_ok->store(ok);
    SetEvent(ended->h);
  };

  // The same command path as the window's page, so both front ends start
  // and stop a run identically.
  HostServices services = HostServices::system(phone_page);
  services.on_run_ended = on_ended;
  CommandHandler commands(std::move(services));
  const EventSink events(writer);
  const auto started = commands.handle("start_receiver", start_arguments(config), events);
  if (!started->ok()) {
    writer->finish(kOutputGrace);
    print_error(started->error());
    termination_handled();
    return 2;
  }

  const HANDLE waiting[3] = {ended->h, termination_event(), closed->h};
  const DWORD which = WaitForMultipleObjects(3, waiting, FALSE, INFINITE);
  const int code = which == WAIT_OBJECT_0 && !run_ok->load() ? 1 : 0;
  (void)commands.handle("stop_receiver", nullptr, events);
  writer->finish(kOutputGrace);
  termination_handled();
  return code;
}

}  // namespace quorvel
