// The cable installer's launch on Windows for real (ShellExecuteExW with
// the verb runas, the waiting thread, the exit code), under Wine with a
// stand-in powershell.exe on PATH (tests/windows/stand_in): what the
// elevated side runs is the whole script inside the launch, whatever another
// program of the user puts into the working folder while the prompt is up,
// and how the run ended reaches the screen as its event.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/commands.h"
#include "host/vbcable_installer.h"
#include "platform/os/wide_text.h"
#include "support/event_recorder.h"
#include "windows/scoped_environment.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const VbcableSettings kSettings{"https://download.example.test/Download_CABLE/Pack43.zip",
                                "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"};

using testing::ScopedEnvironment;

class TempFolder {
 public:
  TempFolder() {
    path_ =
        fs::temp_directory_path() / ("quorvel-vbcable-" + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The stand-in's environment: found on PATH under the real name, with its
// records in `temp`.
class StandIn {
 public:
  explicit StandIn(const TempFolder& temp) : temp_(temp) {
    env_.set(L"PATH", fs::path(QUORVEL_BINARY_DIR "/powershell-stand-in").wstring());
    env_.set(L"QUORVEL_RECORD", record().wstring());
    env_.set(L"QUORVEL_SCRIPT", script().wstring());
    env_.set(L"QUORVEL_LOG", (temp.path() / "quorvel" / "install.log").wstring());
  }
  void set(const wchar_t* name, const std::wstring& value) { env_.set(name, value); }
  fs::path record() const { return temp_.path() / "record"; }
  fs::path script() const { return temp_.path() / "script-run"; }

  // The stand-in's command line, after its own name.
  std::string arguments() const {
    const std::string bytes = read_bytes(record());
    return from_wide(
        std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2));
  }

 private:
  const TempFolder& temp_;
  ScopedEnvironment env_;
};

// Launches as the command does and waits for the event the screen gets.
nlohmann::json launch_and_wait(const fs::path& temp, const std::function<void()>& while_prompting) {
  const testing::RecordingSink app;
  const Status launched =
      launch_vbcable_installer(temp, kSettings, cable_install_reporter(app.sink));
  if (!launched) return {{"launch failed", launched.error()}};
  if (while_prompting) while_prompting();
  if (!app.recorder->wait_for(kCableInstallEvent, 60s)) return {{"never ended", true}};
  const auto events = app.recorder->named(kCableInstallEvent);
  return events.size() == 1 ? events.front().payload : nlohmann::json{{"events", events.size()}};
}

TEST(VbcableLaunchWin, HowTheElevatedRunEndedReachesTheScreen) {
  struct Case {
    const char* label;
    const wchar_t* exit_code;
    const wchar_t* log_line;  // what the script appended before it exited
    nlohmann::json event;
  };
  const std::vector<Case> cases = {
      {"setup succeeded", L"0", L"installer finished", {{"ok", true}}},
      {"setup failed",
       L"1",
       L"FAILED: the setup program exited with code 5",
       {{"ok", false},
        {"error", "The virtual cable was not installed: the setup program exited with code 5"}}},
      {"digest refused",
       L"1",
       L"FAILED: the archive's SHA-256 digest is 00, expected 01",
       {{"ok", false},
        {"error",
         "The virtual cable was not installed: the archive's SHA-256 digest is 00, expected 01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder temp;
    StandIn stand_in(temp);
    stand_in.set(L"QUORVEL_LOG_LINE", c.log_line);
    stand_in.set(L"QUORVEL_EXIT", c.exit_code);
    EXPECT_EQ(launch_and_wait(temp.path(), {}), c.event);
    // The launch's arguments, the script whole in the last of them.
    std::string expected;
    for (const std::string& arg : vbcable_launch_args(vbcable_script(kSettings))) {
      expected += " " + arg;
    }
    EXPECT_TRUE(stand_in.arguments().ends_with(expected)) << stand_in.arguments();
  }
}

TEST(VbcableLaunchWin, TheElevatedSideRunsTheLaunchsScriptWhateverTheFolderHoldsMeanwhile) {
  TempFolder temp;
  StandIn stand_in(temp);
  const fs::path go = temp.path() / "go";
  stand_in.set(L"QUORVEL_GO", go.wstring());
  stand_in.set(L"QUORVEL_LOG_LINE", L"installer finished");
  stand_in.set(L"QUORVEL_EXIT", L"0");
  const fs::path folder = temp.path() / "quorvel";
  const std::string foreign = "Start-Process calc.exe\r\n";
  const nlohmann::json event = launch_and_wait(temp.path(), [&] {
    // Another program of the user, while the prompt is on the screen:
    // rewrites the copy of the script, swaps the archive and plants a
    // setup and a DLL where the old script unpacked.
    write_bytes(folder / "install-vbcable.ps1", foreign);
    write_bytes(folder / "vbcable.zip", "PK\x03\x04 not the vendor's archive");
    write_bytes(folder / "vbcable" / "VBCABLE_Setup_x64.exe", "MZ planted");
    write_bytes(folder / "vbcable" / "version.dll", "MZ planted");
    write_bytes(go, "");
  });
  EXPECT_EQ(event, (nlohmann::json{{"ok", true}}));
  const std::string run = read_bytes(stand_in.script());
  EXPECT_EQ(run, vbcable_script(kSettings));
}

}  // namespace
}  // namespace quorvel
