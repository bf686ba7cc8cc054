/*
 * Turns the configured archive address and digest into an elevated PowerShell launch and turns the
 * end of that run into a status text. The launch first checks the settings, then writes a readable
 * copy of the script, and passes the same text, encoded, on the command line. When the run ends, a
 * callback reads the log to explain a nonzero exit code. Nothing is kept between calls, so the
 * callback owns what it needs.
 */
#include "host/vbcable_installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "common/os_error.h"
#include "platform/os/elevated_process.h"
#include "vbcable_settings.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-8 forms of U+2018..U+201B: E2 80 98..9B.
std::size_t curly_single_quote_length(std::string_view text, std::size_t at) {
  // The length test keeps both later reads inside the text; a sequence cut short at the end counts
  // as ordinary bytes. The casts matter because a plain char may be signed and would then never
  // equal 0xE2.
  if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
      static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

constexpr std::string_view kFailedPrefix = "FAILED: ";

// RFC 4648 section 4, with padding.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Bytes past the end enter as zeros, so the group always spans 24 bits and the shifts below
      // hold for a short last group too.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n input bytes fill n + 1 characters and the rest is padding. The single byte 0x41 makes
      // the group 0x410000, whose first two indices are both 16, giving "QQ==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace

VbcableSettings configured_vbcable_settings() {
  return VbcableSettings{QUORVEL_VBCABLE_PACK_URL, QUORVEL_VBCABLE_PACK_SHA256};
}

Status check_vbcable_settings(const VbcableSettings& settings) {
  if (settings.pack_sha256.empty()) {
    return make_error(
        "The virtual cable cannot be installed by this build: it has no SHA-256 digest for the "
        "driver archive " +
        settings.pack_url +
        ", and an installer that is not checked is never run. Build with "
        "-Dvbcable_pack_sha256=<the archive's SHA-256 as 64 hexadecimal digits>.");
  }
  bool hex = settings.pack_sha256.size() == 64;
  for (const char c : settings.pack_sha256) hex = hex && is_hex_digit(c);
  if (!hex) {
    return make_error(
        "The virtual cable installer's digest vbcable_pack_sha256 is not 64 "
        "hexadecimal digits; rebuild with a correct one.");
  }
  bool url = settings.pack_url.starts_with("https://") && settings.pack_url.size() > 8;
  // Bytes from 0x80 up fail on either kind of char: signed, they are negative and fail the first
  // test; unsigned, they fail the second. Spaces and control characters fail as well.
  for (const char c : settings.pack_url) url = url && c > ' ' && c < 0x7F;
  if (!url) {
    return make_error(
        "The virtual cable installer's address vbcable_pack_url must be an "
        "https:// address of printable ASCII characters; rebuild with one.");
  }
  return {};
}

std::string powershell_literal(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      quoted += "''";
      ++i;
    } else if (const std::size_t n = curly_single_quote_length(text, i); n > 0) {
      // The same three bytes are written twice, so the literal yields the original character and
      // not a plain quote.
      quoted.append(text.substr(i, n));
      quoted.append(text.substr(i, n));
      i += n;
    } else {
      quoted += text[i++];
    }
  }
  quoted += '\'';
  return quoted;
}

std::vector<std::string> vbcable_launch_args(std::string_view script) {
  // -EncodedCommand takes the text as UTF-16LE in standard base64; the
  // script is ASCII, so each of its bytes is followed by a zero.
  std::string utf16;
  utf16.reserve(script.size() * 2);
  for (const char c : script) {
    utf16 += c;
    utf16 += '\0';
  }
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", base64(utf16)};
}

Status vbcable_outcome(const Result<int>& exit_code, const fs::path& log) {
  // No exit code means there is no run to explain, so the log is not opened.
  if (!exit_code) return make_error(exit_code.error());
  if (*exit_code == 0) return {};
  // The log is the user's own file, so what it says is only shown, never
  // acted on.
  std::ifstream in(log, std::ios::binary);
  std::string line;
  std::string reason;
  while (std::getline(in, line)) {
    // getline drops only the line feed; the carriage return of a CRLF line would otherwise end up
    // in the reason.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Later matches overwrite earlier ones. A log that cannot be opened yields no lines, and the
    // text below then gives the exit code and the path instead.
    if (line.starts_with(kFailedPrefix)) reason = line.substr(kFailedPrefix.size());
  }
  if (!reason.empty()) return make_error("The virtual cable was not installed: " + reason);
  const std::u8string path = log.u8string();
  return make_error("The virtual cable's installer ended with exit code " +
                    std::to_string(*exit_code) + "; its log is " +
                    std::string(path.begin(), path.end()));
}

Status launch_vbcable_installer(const fs::path& temp_folder, const VbcableSettings& settings,
                                VbcableFinished finished) {
  if (Status usable = check_vbcable_settings(settings); !usable) return usable;
  const fs::path folder = temp_folder / "quorvel";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return make_error(os_error_text(error.value()));

  const std::string text = vbcable_script(settings);
  {
    std::ofstream out(folder / "install-vbcable.ps1", std::ios::binary | std::ios::trunc);
    if (!out) return make_error(last_os_error_text());
    // Cleared so that a value left by an earlier call is not reported as this write's error; EIO
    // stands in when the stream fails without setting one.
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return make_error(os_error_text(errno != 0 ? errno : EIO));
  }
  // The log path and the callback are moved into the closure because this function's locals are
  // gone by the time the run ends.
  return start_elevated(std::string(kPowershell), vbcable_launch_args(text),
                        [log = folder / "install.log", finished = std::move(finished)](
                            Result<int> exit_code) { finished(vbcable_outcome(exit_code, log)); });
}

}  // namespace quorvel
