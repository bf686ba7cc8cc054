// The commands the control screen calls, for both front ends: the window's
// page bridge and headless mode go through the same handler.
//
//   list_output_devices  ()                 -> ["name", ...]   never fails
//   install_vbcable      ()                 -> null            or the failing step's text
//                                           (later: event "cable-install", below)
//   start_receiver       {device, port, latencyMs, pcm, usb, secure} -> null
//   stop_receiver        ()                 -> null            never fails
//   app_version          ()                 -> "0.1.2"
//   receiver_state       ()                 -> {running, status, error, pairing, hint}   never
//   fails
//
// receiver_state tells a screen loaded while a run goes on (a reload) what
// it missed: `running` is true while a started receiver is held (until the
// next stop or start, also after it has ended), and the rest is its
// RunRecord's snapshot (run_record.h), all null when nothing runs.
//
// start_receiver decodes its arguments in the order device, port,
// latencyMs, pcm, usb, secure; the first that fails decides the rejection
// text (command_args.h) and nothing is stopped or started; port and
// latencyMs must lie in the ranges of start_limits.h. Then, under the
// slot's lock: the running receiver (if any) is stopped and waited for, so
// its port is free before the new one binds; the new one starts; a failed
// start leaves the slot empty and rejects with the start's text unchanged.
//
// Every body of `handle` runs to completion on the calling thread. A stop
// waits for the worker, which takes at most one transport poll (200 ms), or
// on USB until a running adb invocation ends. The window runs
// install_vbcable through `handle_deferred` instead (except on Windows,
// where it waits for nothing but the installer's launch): off its thread,
// answered within install_time_limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_sink.h"
#include "common/result.h"
#include "host/bounded_task.h"
#include "host/receiver_slot.h"
#include "host/run_record.h"
#include "receiver/receiver.h"

namespace quorvel {

// The platform parts the commands use, injected so they can be tested
// without them.
struct HostServices {
  ReceiverServices receiver;
  std::function<std::vector<std::string>()> list_devices;
  // Launches the install; its later outcome, where one comes, goes to the
  // sink as kCableInstallEvent.
  std::function<Status(const EventSink& app)> install_cable;
  // When set, called on a run's worker thread as its last act (receiver.h).
  std::function<void(bool ok)> on_run_ended;
  // How long the window waits for install_cable before it answers with
  // kInstallTimeoutText.
  std::chrono::milliseconds install_time_limit = std::chrono::seconds(10);

  // The real platform; `phone_page` is the browser phone's sender page
  // (the program's embedded one).
  static HostServices system(std::span<const EmbeddedFile> phone_page = {});
};

using CommandResult = Result<nlohmann::json>;

// How an install that went on after install_vbcable resolved has ended
// (Windows: the elevated installer): {"ok": true}, or {"ok": false,
// "error": "<text>"} for a declined prompt, a failed download or check, or
// a setup that exited with an error.
inline constexpr std::string_view kCableInstallEvent = "cable-install";
nlohmann::json cable_install_payload(const Status& outcome);

// What the install calls when it has ended: sends that event to `app`. It
// holds its own copy of the sink, as it runs on the installer's thread
// after the command has returned.
std::function<void(Status)> cable_install_reporter(EventSink app);

class CommandHandler {
 public:
  static constexpr std::string_view kInstallTimeoutText =
      "the sound server did not answer in time; the virtual microphone may be incomplete";
  static constexpr std::string_view kInstallBusyText =
      "the virtual microphone is still being installed";

  explicit CommandHandler(HostServices services);

  // Runs command `name` with its argument object; events of a started run go
  // to `app`. Nothing for a name that is not one of ours (the caller
  // rejects the call). Never throws.
  std::optional<CommandResult> handle(std::string_view name, const nlohmann::json& args,
                                      const EventSink& app);

  // Takes install_vbcable (on Linux) to run off the calling thread: true,
  // and `answer` is called once, on another thread, with its result or,
  // after install_time_limit, kInstallTimeoutText. While an install still
  // runs (even past its limit) another answers kInstallBusyText. False for
  // every other call, which `handle` answers.
  bool handle_deferred(std::string_view name, std::function<void(CommandResult)> answer);

  // The rejection text for a name `handle` declined.
  static std::string unknown_command_text(std::string_view name);

  ReceiverSlot& slot() { return slot_; }

 private:
  CommandResult start_receiver(const nlohmann::json& args, const EventSink& app);
  CommandResult stop_receiver();
  CommandResult receiver_state() const;

  HostServices services_;
  ReceiverSlot slot_;
  // What the held receiver has told the screen; null while none is held.
  std::shared_ptr<RunRecord> run_;
  BoundedTask install_;
};

}  // namespace quorvel
