#include "host/program.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"

namespace quorvel {
namespace {

int list_devices() {
  auto host = make_system_audio_host();
  const nlohmann::json names = list_output_devices(*host);
  std::puts(names.dump().c_str());
  return 0;
}

int usage() {
  std::fputs("usage: quorvel --list-devices\n", stderr);
  return 2;
}

}  // namespace

int run_program(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list-devices") return list_devices();
  return usage();
}

}  // namespace quorvel
