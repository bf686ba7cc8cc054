// The window shell: one native window showing the embedded control screen,
// and the bridge that carries calls and events between its page and us.
//
// Page side (injected before any page script, in the top frame only):
//   window.quorvel.invoke(name, args) -> Promise: resolves with the command's
//       JSON result, rejects with its error text (a string)
//   window.quorvel.listen(name, handler) -> Promise of a function that ends
//       the listening; handler({event, payload}) per event of that name
//
// Native side: `run_webview_shell` owns the process's main thread from
// start to the window's close. Every command runs on that thread, one at a
// time, unless the deferred hook takes it: then its body runs elsewhere and
// answers later, from any thread. The EventSink handed to commands may be
// copied and used from any thread: an emit never blocks, it queues the event
// for the main thread, which passes it to every listener of that name in the
// page; an event nobody listens to is dropped. Answers take the same queue:
// the page gets events and answers in the order they were made, so every
// event sent before a command returned (or before a deferred one answered)
// reaches the page before that answer. SIGINT and SIGTERM close the window
// as the user does (hooks.closed runs, the shell returns 0).
//
// Two backends stand behind this header:
// - run_webview_shell (WebKitGTK, Linux): the page is served from memory
//   through a scheme of our own (kScreenScheme), registered as secure and
//   CORS-enabled so the page has a real origin and its local storage
//   persists in the user's data folder (XDG_DATA_HOME/<app id>). The view
//   never navigates away from it. The shell returns once WebKit's helper
//   processes have ended (2 s at most), so what the page stored is on disk.
// - run_browser_shell (the loopback bridge, Windows and Linux): a
//   Chromium-family browser shows the page in an app window, served from
//   memory by an HTTP server on 127.0.0.1; calls and events travel over one
//   WebSocket per page (loopback_server.h says how it is guarded).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/event_sink.h"
#include "common/result.h"
#include "platform/webview/embedded_files.h"

namespace quorvel {

// Pairing links use "quorvel:", so the page lives elsewhere.
inline constexpr std::string_view kScreenScheme = "quorvel-ui";

struct WindowSettings {
  std::string label;  // the window's role, "main"
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string app_id;  // also the single-instance name on the session bus
  std::string name;
  std::string version;
  WindowSettings window;
  std::string page;                         // the embedded file the window opens
  std::span<const EmbeddedFile> files;      // the page and everything it loads
  std::span<const unsigned char> icon_png;  // the window's icon
  // Let a WebDriver session (WebKitWebDriver) drive the window. Off unless
  // the program was started for it.
  bool automation = false;
};

// Answers one call from the page on the main thread: nothing when the name
// is not a command (the call is rejected with "command `name` not found"),
// else the result or the rejection text. `app` is where a command's events go.
using CommandCallback = std::function<std::optional<Result<nlohmann::json>>(
    std::string_view name, const nlohmann::json& args, const EventSink& app)>;

// The answer to one call; may be called from any thread, at most once.
using CommandReply = std::function<void(Result<nlohmann::json>)>;

// Takes a call whose body must not hold up the main thread: true when `name`
// is such a command (then `reply` answers it, later), false to leave the call
// to CommandCallback. Runs on the main thread.
using DeferredCommandCallback =
    std::function<bool(std::string_view name, const nlohmann::json& args, CommandReply reply)>;

// Opens a link outside the window, in the system's default application.
using LinkOpener = std::function<Status(const std::string& uri)>;

struct ShellHooks {
  CommandCallback commands;
  // When unset, every call goes to `commands`.
  DeferredCommandCallback deferred;
  // When unset, the system's default opener.
  LinkOpener open_link;
  // Called on the main thread after the window has closed and before the
  // shell returns (a running receiver is stopped there).
  std::function<void()> closed;
};

// The one text run_webview_shell fails with when there is no display.
inline constexpr std::string_view kNoDisplayText =
    "no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY reaches one)";

// Opens the window and runs until it closes. A second start of the same
// application while one runs brings the first one's window forward and
// returns 0 at once (when a session bus is reachable; without one each start
// runs on its own). Fails without a display (kNoDisplayText).
Result<int> run_webview_shell(const ShellConfig& config, ShellHooks hooks);

struct BrowserShellOptions {
  // --browser PATH: this program instead of the one found (browser.h).
  std::optional<std::string> browser;
};

// Serves the screen on 127.0.0.1, opens it in the browser's app window and
// runs until the window is gone: the browser we started has ended, or no
// page has been connected for a grace period (a reload reconnects well
// within it). Then hooks.closed runs, the server stops and the browser's
// processes end. A second start while one runs asks the first to bring its
// window forward (or to open it again) and returns 0 at once. Fails, with
// one line for the user, when no browser is found or the server cannot
// listen.
Result<int> run_browser_shell(const ShellConfig& config, ShellHooks hooks,
                              const BrowserShellOptions& options);

// Answers one call from the page ({"name", "args"}) through `commands`, as
// every backend does: {"ok": result} or {"error": text}. Never throws.
nlohmann::json answer_page_call(const CommandCallback& commands, const nlohmann::json& call,
                                const EventSink& app);

// Offers one page call to `deferred`: true when it took the call, and then
// `send` gets the answer in answer_page_call's form, from whichever thread
// the command answers on. False (the call is another command's, or not a
// call) leaves it to answer_page_call. Never throws.
bool defer_page_call(const DeferredCommandCallback& deferred, const nlohmann::json& call,
                     std::function<void(nlohmann::json answer)> send);

// The page-side bridge script, shared by every backend. `post` is the
// script expression of the engine's message channel.
std::string bridge_script(std::string_view post);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view name, const nlohmann::json& payload);

}  // namespace quorvel
