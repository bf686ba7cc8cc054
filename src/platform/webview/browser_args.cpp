#include <string>
#include <vector>

#include "platform/webview/browser.h"

namespace quorvel {

std::vector<std::string> browser_arguments(const BrowserCommand& browser, const std::string& url,
                                           const std::string& profile_dir, BrowserWindowSize size,
                                           std::string_view window_class) {
  if (!browser.app_mode) return {url};
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      // Closing the window must end the browser, which is how we notice it.
      "--disable-background-mode",
      // Ending the program ends the browser; its next start must not offer
      // to restore a page that is ours to open.
      "--hide-crash-restore-bubble",
      "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
  };
  // The desktop matches the window to our desktop entry and icon by its
  // class (X11 and Wayland); Windows ignores the switch.
  if (!window_class.empty()) args.push_back("--class=" + std::string(window_class));
  return args;
}

}  // namespace quorvel
