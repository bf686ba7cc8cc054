// The Windows form of install_vbcable: write the installer script into the
// working folder "quorvel" under the user's temporary folder and hand it to
// an elevated PowerShell, without waiting for the elevation prompt, the
// download or the driver setup. The script (vbcable_script.cpp) downloads
// the driver archive, refuses it unless its SHA-256 digest is the one this
// build was configured with, unpacks it and runs the vendor's setup; it
// reports only into "install.log" beside itself.
//
// Everything here is portable; only the process start (start_detached) is
// the platform's. All calls run on the calling thread (the window's thread
// for the command) and keep no state between calls.
#pragma once

#include <filesystem>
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

// `arg` as one argument of a Windows command line, by the rules the C
// runtime (and CommandLineToArgvW) read it back with: in double quotes,
// with backslashes doubled before a quote and quotes escaped.
std::string windows_argument(std::string_view arg);

// The program launched and its arguments: powershell -NoProfile
// -WindowStyle Hidden -Command <text>, where the text starts powershell
// again with the verb RunAs and the arguments -NoProfile -ExecutionPolicy
// Bypass -File <script>. The script path (UTF-8) arrives whole as the one
// value of -File, whatever characters it holds.
inline constexpr std::string_view kPowershell = "powershell";
std::vector<std::string> vbcable_launch_args(const std::string& script_path);

// The whole launch: checks the settings (on failure nothing is written or
// started), makes `temp_folder`/quorvel with its parents, replaces
// "install-vbcable.ps1" there and starts the launch above. Returns once the
// process runs; file and start failures read "<message> (os error N)".
Status launch_vbcable_installer(const std::filesystem::path& temp_folder,
                                const VbcableSettings& settings);

}  // namespace quorvel
