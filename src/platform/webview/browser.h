// The browser that shows the control screen where the window is a browser's
// app window (the loopback bridge): finding it, its command line, and the
// one process of it that we started.
//
// A Chromium-family browser (Edge, Chrome, Chromium) opens the screen with
// --app in a profile folder of our own, so the window is a browser process
// of its own, not a tab of the user's browser, and the page's local storage
// lives in that folder from run to run. Without one (Linux only), the
// system's opener shows the page in the user's default browser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

struct BrowserCommand {
  std::string program;   // a full path, or a bare name looked up on PATH
  bool app_mode = true;  // false: the system's opener, which takes the URL alone
};

// `chosen` (from --browser) is used as it is when it names a file that
// exists. Otherwise, on Windows: msedge.exe under App Paths (HKLM, then
// HKCU), then chrome.exe there, then the usual install folders of Edge,
// Chrome and Chromium; on Linux: chromium, chromium-browser, google-chrome
// and google-chrome-stable on PATH, else xdg-open. The error is one line that
// names what was looked for and suggests `quorvel --headless`.
Result<BrowserCommand> find_browser(const std::optional<std::string>& chosen);

struct BrowserWindowSize {
  int width = 0;  // logical pixels
  int height = 0;
};

// The arguments that open `url` in an app window: its own profile folder,
// no first-run or default-browser prompts, no background mode (so that
// closing the window ends the process), the window's size. For the
// system's opener: the URL alone.
std::vector<std::string> browser_arguments(const BrowserCommand& browser, const std::string& url,
                                           const std::string& profile_dir, BrowserWindowSize size,
                                           std::string_view window_class);

// The profile folder: <LOCALAPPDATA>\<app id>\browser on Windows,
// <XDG_DATA_HOME>/<app id>/browser elsewhere. Created when missing; the
// error says why it could not be.
Result<std::string> browser_profile_dir(std::string_view app_id);

// The browser process we started, with everything it starts in turn.
// Destroying it ends them all (a job object on Windows, the process group
// on Linux), so the browser never outlives the program. One thread.
class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  // False once the process we started has ended (a browser may hand the
  // window to a copy of itself that already runs, and end at once).
  virtual bool running() = 0;
  // Brings a window of the browser's processes to the front; false when
  // none was found.
  virtual bool bring_forward() = 0;
};

// Starts the browser; the error is the system's text for why it could not.
Result<std::unique_ptr<BrowserProcess>> launch_browser(const BrowserCommand& browser,
                                                       const std::vector<std::string>& args);

}  // namespace quorvel
