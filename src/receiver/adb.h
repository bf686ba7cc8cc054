// The things the USB transport has adb do: say whether it can be run at all
// (and from where), set up the reverse forwarding of one port, and remove it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/os/process.h"

namespace quorvel {

// find_adb (receiver/usb_transport.h), asking `abandon` while the probe runs;
// nullopt when the probe was abandoned (its process has then been ended).
std::optional<std::string> find_adb(ProcessRunner& processes, const std::function<bool()>& abandon);

// Where the Android SDK puts adb for this user, when the variable naming the
// user's folder is set (Windows: LOCALAPPDATA, giving
// ...\Android\Sdk\platform-tools\adb.exe; elsewhere: HOME, giving
// .../Android/Sdk/platform-tools/adb). Existence is not checked.
std::optional<std::string> sdk_adb_path();

// adb's standard error as the user is shown it: decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD, white space trimmed from both ends.
std::string adb_message(std::string_view raw);

enum class Forwarding { kSetUp, kAbandoned };

// What a person is told when adb reverse failed with `message`
// (adb_message of its standard error): adb's words for no device, an
// unauthorized one or several, each after what to do and " — "
// ("Connect the phone by USB and allow USB debugging — adb reverse failed:
// adb: no devices/emulators found"); any other message as "adb reverse
// failed: <message>".
std::string reverse_failure_text(const std::string& message);

// What a person is told when adb could not be started at all: where to get
// it, then "could not run adb (<adb>); is USB debugging set up? <why>".
std::string adb_missing_text(const std::string& adb, const std::string& why);

// Runs `<adb> reverse tcp:P tcp:P`, so that a connection the phone opens to
// its own loopback port P arrives at the host's 127.0.0.1:P. Fails with
// adb_missing_text when adb cannot be started and with
// reverse_failure_text(adb_message(stderr)) when it exits nonzero. kAbandoned when `abandon` said
// so while adb ran (adb has then been ended). remove_forwarding undoes it.
Result<Forwarding> forward_port(ProcessRunner& processes, const std::string& adb,
                                std::uint16_t port, const std::function<bool()>& abandon);

// Runs `<adb> reverse --remove tcp:P`, so that a phone app connecting later
// is refused on the phone instead of being carried to a port nobody serves.
// Best effort: its outcome is not reported, and an adb still running after
// `limit` is ended.
void remove_forwarding(ProcessRunner& processes, const std::string& adb, std::uint16_t port,
                       std::chrono::milliseconds limit);

}  // namespace quorvel
