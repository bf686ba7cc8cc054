#include "host/program.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/headless.h"
#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"

namespace quorvel {
namespace {

int list_devices() {
  auto host = make_system_audio_host();
  const nlohmann::json names = list_output_devices(*host);
  std::puts(names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

int usage() {
  const std::string text =
      "usage: quorvel --list-devices\n       " + std::string(kHeadlessUsage) + "\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

int run_program(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list-devices") return list_devices();
  if (!args.empty() && args[0] == "--headless") {
    const auto config = parse_headless_arguments(std::span(args).subspan(1));
    if (!config) return usage();
    return run_headless(*config);
  }
  return usage();
}

}  // namespace quorvel
