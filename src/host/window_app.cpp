/*
 * Builds the shell's configuration, connects the shell's hooks to one command handler, and runs
 * the window until it ends. The configuration is made on a start-up thread and handed back through
 * an optional, which is checked before the shell starts. The shell is either the browser one or
 * the web view one, and its result becomes the exit code or a line on stderr.
 */
#include "host/window_app.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/app_identity.h"
#include "host/commands.h"
#include "host/embedded_assets.h"
#include "platform/os/thread_stack.h"
#include "platform/webview/webview.h"

namespace quorvel {
namespace {

constexpr std::size_t kStartupStackBytes = std::size_t{8} << 20;

// std::exit does not unwind the stack, so the caller's locals, the command handler among them, are
// not destroyed on this path.
void fail(const std::string& line, int code) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(code);
}

Result<ShellConfig> build_config(bool automation) {
  ShellConfig config;
  config.app_id = kApplicationId;
  config.name = kProductName;
  config.version = kVersion;
  config.window = {std::string(kMainWindowLabel),
                   std::string(kMainWindowTitle),
                   kMainWindowWidth,
                   kMainWindowHeight,
                   kMainWindowMinWidth,
                   kMainWindowMinHeight};
  config.page = kMainPage;
  config.files = screen_files();
  // Checked before the shell starts, so a page left out of the build fails at start-up with its
  // name rather than as an empty window.
  if (!find_embedded_file(config.files, config.page)) {
    return make_error("the screen's page " + config.page + " is not embedded");
  }
  const EmbeddedFile* icon = find_embedded_file(icon_files(), "icon-128.png");
  if (!icon) return make_error("the window icon is not embedded");
  config.icon_png = icon->bytes;
  config.automation = automation;
  return config;
}

// The browser choice is tested first and works on both platforms. On Windows, options with browser
// left false end in the error below, which is why the defaults set it.
Result<int> run_shell(const ShellConfig& config, ShellHooks hooks, const WindowOptions& options) {
  if (options.browser) {
    return run_browser_shell(config, std::move(hooks), {options.browser_program});
  }
#if defined(_WIN32)
  return make_error("this build shows its window only in a browser");
#else
  return run_webview_shell(config, std::move(hooks));
#endif
}

}  // namespace

WindowOptions default_window_options() {
  WindowOptions options;
#if defined(_WIN32)
  options.browser = true;
#endif
  return options;
}

int run_window_app(const WindowOptions& options) {
  CommandHandler commands(HostServices::system(phone_page_files()));
  ShellHooks hooks;
  // The hooks hold the handler by reference. It is declared before them and lives until this
  // function returns, so it outlasts the shell run that calls them.
  hooks.commands = [&commands](std::string_view name, const nlohmann::json& args,
                               const EventSink& app) { return commands.handle(name, args, app); };
  hooks.deferred = [&commands](std::string_view name, const nlohmann::json&, CommandReply reply) {
    return commands.handle_deferred(name, std::move(reply));
  };
  // Closing the window ends the program; stop the run first so the
  // announcement says goodbye and the device is released cleanly.
  hooks.closed = [&commands] { (void)commands.handle("stop_receiver", nullptr, EventSink()); };

  std::optional<Result<ShellConfig>> config;
  const Status started = run_on_thread_with_stack(kStartupStackBytes, [&] {
    try {
      // Any standard exception becomes an error text here, so the calling thread reports it in the
      // same way as a failed build.
      config.emplace(build_config(options.automation));
    } catch (const std::exception& fault) {
      config.emplace(make_error(fault.what()));
    }
  });
  if (!started) fail("unable to create thread with 8MiB stack", 101);
  // The optional is still empty if the thread's body stored nothing, so it is tested before its
  // result is.
  if (!config || !config->ok()) {
    fail("error: the generated configuration failed during creation: " +
             (config ? config->error() : std::string("no configuration")),
         101);
  }

  const auto ran = run_shell(config->value(), std::move(hooks), options);
  if (!ran) {
    // Compared by text and tested before the browser case, so a missing display gets the line
    // naming --headless whichever shell reported it.
    if (ran.error() == kNoDisplayText) {
      std::fprintf(stderr, "quorvel: %s; run `quorvel --headless` to listen without a window\n",
                   ran.error().c_str());
      return 1;
    }
    // The browser's window: every failure is the user's to act on (no
    // browser, a port it cannot listen on), and its text says what to do.
    if (options.browser) {
      std::fprintf(stderr, "quorvel: %s\n", ran.error().c_str());
      return 1;
    }
    fail("error while running the quorvel application: " + ran.error(), 101);
  }
  return *ran;
}

}  // namespace quorvel
