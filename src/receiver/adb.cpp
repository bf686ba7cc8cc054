#include "receiver/adb.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/os/environment.h"
#include "platform/os/unicode_text.h"
#ifdef _WIN32
#include "platform/os/wide_text.h"
#endif
#include "receiver/usb_transport.h"

namespace quorvel {
namespace {

// Only the error text tells an abandoned run from one that could not start, so the runner must
// report exactly kAbandonedText.
bool was_abandoned(const Result<ProcessOutput>& result) {
  return !result.ok() && result.error() == kAbandonedText;
}

}  // namespace

#ifdef _WIN32
// A user name in any script is in the path (C:\Users\Jürgen\AppData\Local):
// it is joined as UTF-16 and handed on as UTF-8, which the process runner
// turns back into UTF-16.
std::optional<std::string> sdk_adb_path() {
  const std::optional<std::string> local_app_data = environment_variable("LOCALAPPDATA");
  if (!local_app_data || local_app_data->empty()) return std::nullopt;
  const std::filesystem::path path = std::filesystem::path(to_wide(*local_app_data)) / L"Android" /
                                     L"Sdk" / L"platform-tools" / L"adb.exe";
  return from_wide(path.native());
}
#else
// The SDK manager's default place on Linux and macOS stands in for the
// Windows one.
std::optional<std::string> sdk_adb_path() {
  const std::optional<std::string> home = environment_variable("HOME");
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / "Android" / "Sdk" / "platform-tools" / "adb").string();
}
#endif

std::optional<std::string> find_adb(ProcessRunner& processes,
                                    const std::function<bool()>& abandon) {
  // Only whether the probe starts matters; its exit code and output do not.
  const Result<ProcessOutput> probe = processes.run("adb", {"version"}, abandon);
  if (was_abandoned(probe)) return std::nullopt;
  if (probe.ok()) return "adb";
  if (std::optional<std::string> sdk = sdk_adb_path()) {
    std::error_code ec;
    // Our paths are UTF-8 whatever the system's narrow code page is.
    const std::filesystem::path path(std::u8string(sdk->begin(), sdk->end()));
    if (std::filesystem::exists(path, ec)) return sdk;
  }
  return "adb";
}

std::string find_adb(ProcessRunner& processes) {
  // The dereference holds because nullopt comes only from an abandoned probe, and no abandon
  // function is given here.
  return *find_adb(processes, nullptr);
}

std::string adb_message(std::string_view raw) {
  return trim_unicode_white_space(raw);
}

std::string reverse_failure_text(const std::string& message) {
  // adb's own words, older ("error: ...") and newer ("adb: ...") alike.
  struct Known {
    const char* words;
    const char* advice;
  };
  static constexpr Known kKnown[] = {
      {"no devices/emulators found", "Connect the phone by USB and allow USB debugging"},
      {"unauthorized", "Accept the USB debugging prompt on the phone"},
      {"more than one device", "More than one device is connected — unplug the others"},
  };
  const std::string failed = "adb reverse failed: " + message;
  for (const Known& known : kKnown) {
    if (message.find(known.words) != std::string::npos) {
      return std::string(known.advice) + " — " + failed;
    }
  }
  return failed;
}

std::string adb_missing_text(const std::string& adb, const std::string& why) {
#ifdef _WIN32
  constexpr const char* kWhere =
      "adb was not found — get Android SDK Platform-Tools from "
      "https://developer.android.com/tools/releases/platform-tools and unzip it into "
      "%LOCALAPPDATA%\\Android\\Sdk, or put adb on the PATH";
#else
  constexpr const char* kWhere =
      "adb was not found — install it (Debian and Ubuntu: the adb package) or Android SDK "
      "Platform-Tools from https://developer.android.com/tools/releases/platform-tools, "
      "or put adb on the PATH";
#endif
  return std::string(kWhere) + " — could not run adb (" + adb + "); is USB debugging set up? " +
         why;
}

Result<Forwarding> forward_port(ProcessRunner& processes, const std::string& adb,
                                std::uint16_t port, const std::function<bool()>& abandon) {
  const std::string forward = "tcp:" + std::to_string(port);
  const Result<ProcessOutput> reverse = processes.run(adb, {"reverse", forward, forward}, abandon);
  if (was_abandoned(reverse)) return Forwarding::kAbandoned;
  if (!reverse.ok()) return make_error(adb_missing_text(adb, reverse.error()));
  if (reverse->exit_code != 0) return make_error(reverse_failure_text(adb_message(reverse->err)));
  return Forwarding::kSetUp;
}

void remove_forwarding(ProcessRunner& processes, const std::string& adb, std::uint16_t port,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The run is over whatever adb answers (an unplugged phone makes it fail),
  // so there is nothing to report it to.
  (void)processes.run(adb, {"reverse", "--remove", "tcp:" + std::to_string(port)},
                      [deadline] { return std::chrono::steady_clock::now() >= deadline; });
}

}  // namespace quorvel
