/*
 * Prepares and starts the cable installation. launch_vbcable_installer checks the settings, writes
 * the script built from them and starts a detached PowerShell that asks for elevation. The script
 * path passes through two quoting layers on the way, windows_argument inside and
 * powershell_literal outside, and their order must match the order in which the two are read back.
 */
#include "host/vbcable_installer.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/os_error.h"
#include "platform/os/detached_process.h"
#include "vbcable_settings.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-8 forms of U+2018..U+201B: E2 80 98..9B.
std::size_t curly_single_quote_length(std::string_view text, std::size_t at) {
  // A sequence cut off by the end of the text counts as no quote. The casts matter where char is
  // signed: there the byte E2 is negative and would never equal 0xE2.
  if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
      static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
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
  // Refuses blanks, control characters and DEL. Bytes from 0x80 up fail as well, whether char is
  // signed (negative, so below the blank) or unsigned (above 0x7F).
  for (const char c : settings.pack_url) url = url && c > ' ' && c < 0x7F;
  if (!url) {
    return make_error(
        "The virtual cable installer's address vbcable_pack_url must be an "
        "https:// address of printable ASCII characters; rebuild with one.");
  }
  return {};
}

// For example, it's becomes 'it''s', and an empty text becomes ''.
std::string powershell_literal(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      quoted += "''";
      ++i;
    } else if (const std::size_t n = curly_single_quote_length(text, i); n > 0) {
      // The three bytes are copied twice as a unit; doubling them one by one would break the
      // UTF-8.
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

std::string windows_argument(std::string_view arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and
    // one more escapes the quote itself.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // ... and before the closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::vector<std::string> vbcable_launch_args(const std::string& script_path) {
  // The inner argument list is given as one string: Start-Process joins an
  // array with blanks and no quoting, which would split a path with blanks.
  const std::string inner =
      "-NoProfile -ExecutionPolicy Bypass -File " + windows_argument(script_path);
  std::string command = "Start-Process -FilePath " + powershell_literal(kPowershell) +
                        " -Verb RunAs -ArgumentList " + powershell_literal(inner);
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::move(command)};
}

Status launch_vbcable_installer(const fs::path& temp_folder, const VbcableSettings& settings) {
  if (Status usable = check_vbcable_settings(settings); !usable) return usable;
  const fs::path folder = temp_folder / "quorvel";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return make_error(os_error_text(error.value()));

  const fs::path script = folder / "install-vbcable.ps1";
  {
    // The inner scope closes the file before PowerShell is started on it.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    if (!out) return make_error(last_os_error_text());
    const std::string text = vbcable_script(settings);
    // Cleared so that an old error is not reported as this write's; if the stream fails without
    // setting errno, EIO stands in.
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Forces buffered text out before the check, since a failure in the destructor's close would
    // go unnoticed.
    out.flush();
    if (!out) return make_error(os_error_text(errno != 0 ? errno : EIO));
  }
  const std::u8string path = script.u8string();
  return start_detached(std::string(kPowershell),
                        vbcable_launch_args(std::string(path.begin(), path.end())));
}

}  // namespace quorvel
