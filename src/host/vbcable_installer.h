// The Windows form of install_vbcable: hand the installer script to an
// elevated PowerShell, without waiting for the elevation prompt, the
// download or the driver setup, and learn later, through a callback, how
// that run ended. The script (vbcable_script.cpp) downloads the driver
// archive into a fresh folder only administrators can write, refuses it
// unless its SHA-256 digest is the one this build was configured with,
// unpacks it there and runs the vendor's setup from it; it logs each step
// into "install.log" in the user's working folder, and its exit code says
// whether the setup succeeded. Nothing the elevated side runs or unpacks
// ever lies where another program of the user could change it.
//
// Everything here is portable; only the elevated start (start_elevated)
// is the platform's. The launch runs on the calling thread (the window's
// thread for the command) and keeps no state between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// Where the driver archive comes from and the digest it must have, both
// fixed when the program is built (CMake cache settings vbcable_pack_url
// and vbcable_pack_sha256).
struct VbcableSettings {
  std::string pack_url;     // an https:// address, printable ASCII
  std::string pack_sha256;  // 64 hexadecimal digits, either case; "" when not configured
};

// The settings this build was configured with.
VbcableSettings configured_vbcable_settings();

// Whether the settings can be used; the text says what is missing and how
// to configure it. Without a digest nothing may be downloaded and run.
Status check_vbcable_settings(const VbcableSettings& settings);

// The installer script: plain ASCII PowerShell, CRLF line ends. `settings`
// must have passed check_vbcable_settings.
std::string vbcable_script(const VbcableSettings& settings);

// `text` as a PowerShell single-quoted string literal: in quotes, with every
// single-quote character doubled (PowerShell reads U+2018..U+201B as single
// quotes too), so that nothing in it is expanded or ends the literal.
std::string powershell_literal(std::string_view text);

// The program launched, elevated, and its arguments: powershell
// -NoProfile -ExecutionPolicy Bypass -EncodedCommand <the script as
// base64 of its UTF-16LE text>. The script travels inside the launch
// itself, so no other program of the user can change what the elevated
// PowerShell runs while the prompt is on the screen.
inline constexpr std::string_view kPowershell = "powershell";
std::vector<std::string> vbcable_launch_args(std::string_view script);

// How the elevated run ended, as the screen is told: the script exits 0
// once the vendor's setup exited 0, and 1 after any "FAILED: " line, whose
// reason (the last one in `log`) the text then carries. A run that never
// started keeps its own text (a declined prompt: the system's "canceled by
// the user").
Status vbcable_outcome(const Result<int>& exit_code, const std::filesystem::path& log);

// Called once, from a thread of its own, when the elevated run has ended:
// success, or the text of why the cable was not installed.
using VbcableFinished = std::function<void(Status)>;

// The whole launch: checks the settings (on failure nothing is written or
// started), makes `temp_folder`/quorvel with its parents, replaces
// "install-vbcable.ps1" there (a copy for the user to read; what runs is
// the launch's own) and starts the launch above. Returns once the prompt
// has been handed over, before it is answered; file failures and a
// powershell found nowhere read "<message> (os error N)", and `finished`
// is then never called.
Status launch_vbcable_installer(const std::filesystem::path& temp_folder,
                                const VbcableSettings& settings, VbcableFinished finished);

}  // namespace quorvel
