// The Windows installer launch, run on Linux: the script text, the settings
// check, the launch against a stand-in `powershell` on PATH that records
// what it was given and ends as told, and how that end reads on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/commands.h"
#include "host/vbcable_installer.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The digest has 64 hex digits in mixed case, so the launches that use it also show that either
// case is accepted; the bad digests in the settings test are cut from it.
const VbcableSettings kSettings{"https://download.example.test/Download_CABLE/Pack43.zip",
                                "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"};

// Standard base64 back to bytes; the launch's text is never malformed.
std::string base64_decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not base64: " << c;
      return {};
    }
    group = (group << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

// The script the elevated PowerShell runs, as its arguments give it.
std::string launched_script(const std::vector<std::string>& args) {
  const std::vector<std::string> head(args.begin(),
                                      args.begin() + std::min<std::size_t>(4, args.size()));
  EXPECT_EQ(head, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                            "-EncodedCommand"}));
  if (args.size() != 5) {
    ADD_FAILURE() << "expected the script as one encoded command, got " << args.size()
                  << " arguments";
    return {};
  }
  const std::string utf16 = base64_decode(args[4]);
  std::string script;
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    EXPECT_EQ(utf16[i + 1], '\0') << "not the UTF-16LE of ASCII at " << i;
    script += utf16[i];
  }
  return script;
}

TEST(LaunchArgs, CarryTheWholeScript) {
  for (const std::string& script :
       {vbcable_script(kSettings), std::string("a"), std::string("ab"), std::string("abc")}) {
    EXPECT_EQ(launched_script(vbcable_launch_args(script)), script);
  }
}

// A file that cannot be opened reads as empty text, so a comparison with a real script then fails
// without a separate check.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in writes each argument NUL-terminated, then renames the file
// into place, so a complete record appears at once.
std::vector<std::string> wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> args;
  // The loop also ends at the deadline, so the file's existence is tested again to tell the two
  // outcomes apart.
  if (!fs::exists(record)) {
    ADD_FAILURE() << "the stand-in powershell was not started";
    return args;
  }
  const std::string text = read_text(record);
  std::size_t start = 0;
  // Splitting at the NULs keeps empty arguments: a, NUL, NUL gives "a" and "". Anything after the
  // last NUL is dropped.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

// The stand-in waits for `go` (the prompt on the screen), records its
// arguments, appends $QUORVEL_LOG_LINE to the log the way the script would
// and exits with $QUORVEL_EXIT.
class Launch : public ::testing::Test {
 protected:
  Launch() {
    tools_.write_program("bin/powershell",
                         "#!/bin/sh\n"
                         "while [ ! -e \"$QUORVEL_GO\" ]; do sleep 0.01; done\n"
                         "printf '%s\\0' \"$@\" > \"$QUORVEL_RECORD.part\"\n"
                         "/bin/mv \"$QUORVEL_RECORD.part\" \"$QUORVEL_RECORD\"\n"
                         "if [ -n \"$QUORVEL_LOG_LINE\" ]; then\n"
                         "  printf '%s\\r\\n' \"$QUORVEL_LOG_LINE\" >> \"$QUORVEL_LOG\"\n"
                         "fi\n"
                         "exit \"${QUORVEL_EXIT:-0}\"\n");
  }
  fs::path record() const { return tools_.path() / "record"; }
  void answer_prompt() { tools_.write("go", ""); }

  // Launches into `temp` and gives how the run ended.
  Status launch_and_wait(const fs::path& temp, const std::function<void()>& while_prompting = {}) {
    auto outcome = std::make_shared<std::promise<Status>>();
    std::future<Status> ended = outcome->get_future();
    const Status launched = launch_vbcable_installer(
        temp, kSettings, [outcome](Status status) { outcome->set_value(std::move(status)); });
    if (!launched) return launched;
    if (while_prompting) while_prompting();
    answer_prompt();
    if (ended.wait_for(20s) != std::future_status::ready) return make_error("never ended");
    return ended.get();
  }

  TempDir tools_;
  ScopedEnv path_{"PATH", (tools_.path() / "bin").c_str()};
  ScopedEnv record_env_{"QUORVEL_RECORD", record().c_str()};
  ScopedEnv go_env_{"QUORVEL_GO", (tools_.path() / "go").c_str()};
};

TEST_F(Launch, ResolvesBeforeThePromptAndRunsTheScriptItChecked) {
  // The folder names are this system's own; the ones a Windows user may
  // have (blanks, quotes, $, backticks) are all legal here.
  for (const char* name : {"Ann Lee", "O'Brien \"x\" $HOME `a` \xE2\x80\x99 \xE6\x97\xA5"}) {
    SCOPED_TRACE(name);
    TempDir temp;
    fs::remove(record());
    fs::remove(tools_.path() / "go");
    const fs::path folder = temp.path() / name / "Temp";
    const fs::path script = folder / "quorvel" / "install-vbcable.ps1";
    const Status ended = launch_and_wait(folder, [&] {
      // While the prompt is up nothing has run, and another program of the
      // user rewrites the script it can reach.
      EXPECT_FALSE(fs::exists(record()));
      EXPECT_EQ(read_text(script), vbcable_script(kSettings));
      std::ofstream(script, std::ios::trunc) << "Start-Process evil.exe\r\n";
    });
    EXPECT_TRUE(ended) << (ended ? "" : ended.error());
    EXPECT_EQ(launched_script(wait_for_record(record())), vbcable_script(kSettings));
  }
}

TEST_F(Launch, ReplacesAnOlderScriptAndKeepsWhatElseIsInTheFolder) {
  TempDir temp;
  temp.write("quorvel/install-vbcable.ps1", "old script, longer than nothing at all\n");
  temp.write("quorvel/install.log", "=== an earlier run ===\n");
  EXPECT_TRUE(launch_and_wait(temp.path(), [&] {
    EXPECT_EQ(read_text(temp.path() / "quorvel" / "install-vbcable.ps1"),
              vbcable_script(kSettings));
  }));
  EXPECT_EQ(read_text(temp.path() / "quorvel" / "install.log"), "=== an earlier run ===\n");
}

TEST_F(Launch, HowTheElevatedRunEndedReachesTheCaller) {
  struct Case {
    const char* label;
    const char* exit_code;
    const char* log_line;  // what the script appended before it exited
    std::string outcome;   // "" for success
  };
  const std::vector<Case> cases = {
      {"setup succeeded", "0", "installer finished", ""},
      {"setup failed", "1", "FAILED: the setup program exited with code 5",
       "The virtual cable was not installed: the setup program exited with code 5"},
      {"digest refused", "1", "FAILED: the archive's SHA-256 digest is 00, expected 01",
       "The virtual cable was not installed: the archive's SHA-256 digest is 00, expected 01"},
      {"no reason logged", "3", "", "The virtual cable's installer ended with exit code 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    temp.write("quorvel/install.log", "=== start ===\r\ndownloaded\r\n");
    const ScopedEnv exit_code("QUORVEL_EXIT", c.exit_code);
    const ScopedEnv line("QUORVEL_LOG_LINE", c.log_line);
    const ScopedEnv log("QUORVEL_LOG", (temp.path() / "quorvel" / "install.log").c_str());
    fs::remove(tools_.path() / "go");
    const Status ended = launch_and_wait(temp.path());
    if (c.outcome.empty()) {
      EXPECT_TRUE(ended) << ended.error();
    } else {
      ASSERT_FALSE(ended);
      EXPECT_TRUE(ended.error().starts_with(c.outcome)) << ended.error();
    }
  }
}

TEST_F(Launch, HowTheElevatedRunEndedReachesTheScreenAsItsEvent) {
  struct Case {
    const char* label;
    const char* exit_code;
    const char* log_line;
    nlohmann::json event;
  };
  const std::vector<Case> cases = {
      {"setup succeeded", "0", "installer finished", {{"ok", true}}},
      {"setup failed",
       "1",
       "FAILED: the setup program exited with code 5",
       {{"ok", false},
        {"error", "The virtual cable was not installed: the setup program exited with code 5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    const ScopedEnv exit_code("QUORVEL_EXIT", c.exit_code);
    const ScopedEnv line("QUORVEL_LOG_LINE", c.log_line);
    const ScopedEnv log("QUORVEL_LOG", (temp.path() / "quorvel" / "install.log").c_str());
    fs::remove(tools_.path() / "go");
    const testing::RecordingSink app;
    ASSERT_TRUE(launch_vbcable_installer(temp.path(), kSettings, cable_install_reporter(app.sink)));
    answer_prompt();
    ASSERT_TRUE(app.recorder->wait_for(kCableInstallEvent, 20s));
    const auto events = app.recorder->named(kCableInstallEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().payload, c.event);
  }
}

TEST(VbcableOutcome, ARunThatNeverStartedKeepsItsText) {
  const Status declined = vbcable_outcome(
      make_error("The operation was canceled by the user. (os error 1223)"), "/nonexistent/log");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "The operation was canceled by the user. (os error 1223)");
}

TEST_F(Launch, WithoutADigestNothingIsWrittenOrStarted) {
  TempDir temp;
  const Status launched = launch_vbcable_installer(temp.path(), {kSettings.pack_url, ""},
                                                   [](Status) { ADD_FAILURE() << "ended"; });
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().find("no SHA-256 digest"), std::string::npos) << launched.error();
  EXPECT_NE(launched.error().find("-Dvbcable_pack_sha256="), std::string::npos) << launched.error();
  EXPECT_FALSE(fs::exists(temp.path() / "quorvel"));
}

TEST_F(Launch, AFolderThatCannotBeMadeIsTheSystemsText) {
  TempDir temp;
  temp.write("file", "not a folder");
  const Status launched = launch_vbcable_installer(temp.path() / "file", kSettings, [](Status) {});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Not a directory (os error 20)");
}

TEST(LaunchWithoutPowershell, IsTheSystemsText) {
  TempDir temp;
  ScopedEnv path("PATH", (temp.path() / "empty").c_str());
  const Status launched = launch_vbcable_installer(temp.path(), kSettings, [](Status) {});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "No such file or directory (os error 2)");
}

TEST(VbcableSettings, OnlyAFullDigestAndAnHttpsAddressPass) {
  struct Case {
    std::string url, digest;
    bool ok;
  };
  const std::string d = kSettings.pack_sha256;
  // The digests have 64, 63, 64 with a g, 65 and 0 characters, and only the first passes. The
  // addresses fail for the wrong scheme, an absent host, a blank and a non-ASCII byte.
  for (const Case& c : std::vector<Case>{
           {kSettings.pack_url, d, true},
           {kSettings.pack_url, d.substr(1), false},
           {kSettings.pack_url, d.substr(1) + "g", false},
           {kSettings.pack_url, d + "0", false},
           {kSettings.pack_url, "", false},
           {"http://download.example.test/a.zip", d, false},
           {"https://", d, false},
           {"https://a.test/a b.zip", d, false},
           {"https://a.test/\xC3\xA9.zip", d, false},
       }) {
    EXPECT_EQ(check_vbcable_settings({c.url, c.digest}).ok(), c.ok) << c.url << " " << c.digest;
  }
}

TEST(VbcableScript, IsPlainAsciiWithItsSettingsAsLiterals) {
  const VbcableSettings odd{"https://a.test/it's$(x)`n.zip", kSettings.pack_sha256};
  const std::string script = vbcable_script(odd);
  // Windows PowerShell reads a script without a byte order mark in the system's code page, where
  // bytes from 0x80 up could change meaning; plain ASCII reads the same in either.
  for (const char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  // Inside a single-quoted literal only the quote needs doubling; $(x) and the backtick stay as
  // they are and are not expanded.
  EXPECT_NE(script.find("$packUrl = 'https://a.test/it''s$(x)`n.zip'\r\n"), std::string::npos);
  EXPECT_NE(script.find("$packSha256 = '" + odd.pack_sha256 + "'\r\n"), std::string::npos);
}

TEST(VbcableScript, UnpacksAndRunsOnlyWhatItCheckedInAFolderOfAdministrators) {
  const std::string script = vbcable_script(kSettings);
  // In the order a complete run reaches them.
  const std::vector<std::string> steps = {
      "$ErrorActionPreference = 'Continue'",
      "[System.IO.Path]::GetTempPath()) 'quorvel'",
      "Set-Content -LiteralPath $log",
      "' install start (admin) ==='",
      "try {",
      // A fresh folder whose access list admits administrators and the
      // system only, inheriting nothing from where it lies.
      "$acl.SetAccessRuleProtection($true, $false)",
      "'S-1-5-32-544', 'S-1-5-18'",
      "'FullControl', 'ContainerInherit, ObjectInherit', 'None', 'Allow'",
      "[guid]::NewGuid()",
      "Join-Path (Join-Path $env:SystemRoot 'Temp') $name",
      "if (Test-Path -LiteralPath $stage) {",
      "throw",
      "[System.IO.Directory]::CreateDirectory($stage, $acl)",
      "$zip = Join-Path $stage 'vbcable.zip'",
      "Invoke-WebRequest -Uri $packUrl -OutFile $zip",
      "Write-Log 'downloaded'",
      "Get-FileHash -LiteralPath $zip -Algorithm SHA256",
      "if ($actual -ine $packSha256) {",
      "throw",
      "$dest = Join-Path $stage 'vbcable'",
      "Expand-Archive -LiteralPath $zip -DestinationPath $dest -ErrorAction Stop\r\n",
      "Write-Log 'extracted'",
      "Start-Process -FilePath (Join-Path $dest 'VBCABLE_Setup_x64.exe')",
      "-Wait -PassThru",
      "if ($setup.ExitCode -ne 0) {",
      "throw ('the setup program exited with code ' + $setup.ExitCode)",
      "Write-Log 'installer finished'",
      "$result = 0",
      "} catch {",
      "Write-Log ('FAILED: ' + $_.Exception.Message)",
      "} finally {",
      "Remove-Item -LiteralPath $stage -Recurse",
      "exit $result",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    const auto found = script.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << script;
    at = found + step.size();
  }
  // Nothing it unpacks or runs comes from the user's working folder, and
  // an unpacking that meets files already there fails instead of keeping
  // them.
  EXPECT_EQ(script.find("Join-Path $work 'vbcable"), std::string::npos) << script;
  EXPECT_EQ(script.find("-Force -ErrorAction Stop"), std::string::npos) << script;
}

}  // namespace
}  // namespace quorvel
