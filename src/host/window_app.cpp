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
  if (!find_embedded_file(config.files, config.page)) {
    return make_error("the screen's page " + config.page + " is not embedded");
  }
  const EmbeddedFile* icon = find_embedded_file(icon_files(), "icon-128.png");
  if (!icon) return make_error("the window icon is not embedded");
  config.icon_png = icon->bytes;
  config.automation = automation;
  return config;
}

}  // namespace

int run_window_app(bool automation) {
  CommandHandler commands(HostServices::system());
  ShellHooks hooks;
  hooks.commands = [&commands](std::string_view name, const nlohmann::json& args,
                               const EventSink& app) { return commands.handle(name, args, app); };
  // Closing the window ends the program; stop the run first so the
  // announcement says goodbye and the device is released cleanly.
  hooks.closed = [&commands] { (void)commands.handle("stop_receiver", nullptr, EventSink()); };

  std::optional<Result<ShellConfig>> config;
  const Status started = run_on_thread_with_stack(kStartupStackBytes, [&] {
    try {
      config.emplace(build_config(automation));
    } catch (const std::exception& fault) {
      config.emplace(make_error(fault.what()));
    }
  });
  if (!started) fail("unable to create thread with 8MiB stack", 101);
  if (!config || !config->ok()) {
    fail("error: the generated configuration failed during creation: " +
             (config ? config->error() : std::string("no configuration")),
         101);
  }

  const auto ran = run_webview_shell(config->value(), std::move(hooks));
  if (!ran) {
    if (ran.error() == kNoDisplayText) {
      std::fprintf(stderr, "quorvel: %s; run `quorvel --headless` to listen without a window\n",
                   ran.error().c_str());
      return 1;
    }
    fail("error while running the quorvel application: " + ran.error(), 101);
  }
  return *ran;
}

}  // namespace quorvel
