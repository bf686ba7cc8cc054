#include "host/program.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_identity.h"
#include "host/cable_command.h"
#include "host/embedded_assets.h"
#include "host/headless.h"
#include "host/window_app.h"
#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"

namespace quorvel {
namespace {

std::string usage_text() {
  return "usage: quorvel                  open the window\n"
         "       quorvel --browser [PATH] open it in a browser's app window (Chromium, Chrome, "
         "Edge)\n"
         "       " +
         std::string(kHeadlessUsage) +
         "\n"
         "       quorvel --list-devices   print the output device names (JSON)\n"
         "       quorvel --install-cable  create the virtual microphone \"CABLE Output\"\n"
         "       quorvel --remove-cable   remove it again\n"
         "       quorvel --version\n"
         "       quorvel --help\n";
}

int list_devices() {
  auto host = make_system_audio_host();
  // The listing stays "[]" for scripts; the reason goes to the person.
  if (auto devices = host->output_devices(); !devices) {
    std::fprintf(stderr, "%s\n", devices.error().c_str());
  }
  const nlohmann::json names = list_output_devices(*host);
  // By default dump throws on a string that is not valid UTF-8; with replace, a device name with
  // bad bytes is still listed, with U+FFFD in their place.
  std::puts(names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

int report(const Status& done) {
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().c_str());
  return 1;
}

int bad_usage() {
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}

}  // namespace

int run_program(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return run_window_app(default_window_options());
  const std::string_view first = args[0];
  if (first == "--headless") {
    const auto config = parse_headless_arguments(std::span(args).subspan(1));
    if (!config) return bad_usage();
    return run_headless(*config, phone_page_files());
  }
  if (first == "--browser" && args.size() <= 2) {
    WindowOptions options = default_window_options();
    options.browser = true;
    if (args.size() == 2) options.browser_program = std::string(args[1]);
    return run_window_app(options);
  }
  if (args.size() > 1) return bad_usage();
  if (first == "--automation") {
    WindowOptions options = default_window_options();
    options.automation = true;
    return run_window_app(options);
  }
  if (first == "--list-devices") return list_devices();
  if (first == "--install-cable") return report(install_cable_and_wait());
  if (first == "--remove-cable") return report(remove_cable());
  if (first == "--version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (first == "--help" || first == "-h") {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  return bad_usage();
}

}  // namespace quorvel
